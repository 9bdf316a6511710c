// SPDX-License-Identifier: Apache-2.0
#pragma once

// The Lua scripts of the Redis store. Each runs atomically on the server, so quotas, the seq
// counter and the byte counters hold across any number of relays. All keys start "velorin:":
//   seq                      the store-wide message counter
//   mbox:S                   sorted set of session S's messages by seq, each member
//                            "SEQ SENDER_BYTES RECEIVED_AT\n" SENDER MEMBERS
//   runs:S, runinfo:S        S's runs: stretches of seqs whose messages have one sender, by
//                            their first seq, and hash FIRST -> "LAST SENDER"; a poll passes
//                            over a run of its asker's own messages in one step. Messages a
//                            relay of an earlier version stored lie in no run and are looked at
//                            one by one.
//   dlv:S                    seqs of S's messages handed to a client other than their sender
//   mailbox_expiry           sorted set of sessions by the time their mailbox expires
//   mailbox_bytes, message_bytes   what mailboxes count against the caps, each and in all
//   chunk:S/F/I              a chunk's bytes, with its expiry as the key's time to live
//   chunk_expiry, chunk_cost sorted set and hash of every chunk's expiry time and cost
//   session_chunk_bytes, chunk_bytes   what chunks count, per session and in all
// Keys expire on their own; the counters learn of it when a script purges the expiry sets.
// Times are the Redis server's clock in milliseconds, one clock for every relay.

namespace velorin::relay::redis_scripts {

inline constexpr const char* PRELUDE = R"lua(
local P = 'velorin:'
local function int(x) return string.format('%d', x) end
local function now_ms()
  local t = redis.call('TIME')
  return tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
end
local function parse(m)
  local seq, sender_len, start = string.match(m, '^(%d+) (%d+) [^\n]*\n()')
  sender_len = tonumber(sender_len)
  local sender = string.sub(m, start, start + sender_len - 1)
  return sender, #m - (start - 1) - sender_len, seq
end
local function forget_chunk(name, session)
  local cost = redis.call('HGET', P .. 'chunk_cost', name)
  if cost then
    redis.call('INCRBY', P .. 'chunk_bytes', int(-tonumber(cost)))
    if redis.call('HINCRBY', P .. 'session_chunk_bytes', session, int(-tonumber(cost))) <= 0 then
      redis.call('HDEL', P .. 'session_chunk_bytes', session)
    end
    redis.call('HDEL', P .. 'chunk_cost', name)
    redis.call('ZREM', P .. 'chunk_expiry', name)
  end
  return redis.call('DEL', P .. 'chunk:' .. name)
end
local function purge_chunks(now, limit)
  local gone = redis.call('ZRANGEBYSCORE', P .. 'chunk_expiry', '-inf', '(' .. int(now),
                          'LIMIT', 0, limit)
  for _, name in ipairs(gone) do
    forget_chunk(name, string.match(name, '^([^/]*)/'))
  end
  return #gone
end
local function forget_mailbox(session)
  local bytes = redis.call('HGET', P .. 'mailbox_bytes', session)
  if bytes then
    redis.call('INCRBY', P .. 'message_bytes', int(-tonumber(bytes)))
    redis.call('HDEL', P .. 'mailbox_bytes', session)
  end
  redis.call('ZREM', P .. 'mailbox_expiry', session)
  redis.call('DEL', P .. 'mbox:' .. session, P .. 'dlv:' .. session, P .. 'runs:' .. session,
             P .. 'runinfo:' .. session)
end
local function purge_mailboxes(now, limit)
  local gone = redis.call('ZRANGEBYSCORE', P .. 'mailbox_expiry', '-inf', '(' .. int(now),
                          'LIMIT', 0, limit)
  for _, session in ipairs(gone) do
    forget_mailbox(session)
  end
  return #gone
end
local function touch_mailbox(session, now, expiry)
  redis.call('ZADD', P .. 'mailbox_expiry', int(now + expiry), session)
  for _, kind in ipairs({'mbox:', 'dlv:', 'runs:', 'runinfo:'}) do
    redis.call('PEXPIREAT', P .. kind .. session, int(now + expiry))
  end
end
-- The session's mailbox once an expired one is forgotten: false when there is none.
local function live_mailbox(session, now)
  local expires = redis.call('ZSCORE', P .. 'mailbox_expiry', session)
  if expires and tonumber(expires) < now then
    forget_mailbox(session)
    return false
  end
  return expires ~= false
end
local function run_info(session, first)
  local info = redis.call('HGET', P .. 'runinfo:' .. session, first)
  if not info then
    return nil
  end
  local last, sender = string.match(info, '^(%d+) (.*)$')
  return {first = tonumber(first), last = tonumber(last), sender = sender}
end
-- The run with the highest first seq at most `seq` (`open` leaves `seq` itself out).
local function run_at(session, seq, open)
  local found = redis.call('ZREVRANGEBYSCORE', P .. 'runs:' .. session,
                           (open and '(' or '') .. int(seq), '-inf', 'LIMIT', 0, 1)
  return found[1] and run_info(session, found[1]) or nil
end
local function run_after(session, first)
  local found = redis.call('ZRANGEBYSCORE', P .. 'runs:' .. session, '(' .. int(first), '+inf',
                           'LIMIT', 0, 1)
  return found[1] and run_info(session, found[1]) or nil
end
local function set_run(session, first, last, sender)
  redis.call('ZADD', P .. 'runs:' .. session, int(first), int(first))
  redis.call('HSET', P .. 'runinfo:' .. session, int(first), int(last) .. ' ' .. sender)
end
local function drop_run(session, first)
  redis.call('ZREM', P .. 'runs:' .. session, int(first))
  redis.call('HDEL', P .. 'runinfo:' .. session, int(first))
end
-- Message `seq` was deleted: a run left empty goes, and its neighbours join when they are of one
-- sender with nothing outside a run between them.
local function unrun(session, seq)
  local box = P .. 'mbox:' .. session
  local run = run_at(session, seq, false)
  if not run or run.last < seq or redis.call('ZCOUNT', box, int(run.first), int(run.last)) > 0 then
    return
  end
  drop_run(session, run.first)
  local before, after = run_at(session, run.first, true), run_after(session, run.first)
  if before and after and before.sender == after.sender and
     redis.call('ZCOUNT', box, '(' .. int(before.last), '(' .. int(after.first)) == 0 then
    set_run(session, before.first, after.last, before.sender)
    drop_run(session, after.first)
  end
end
)lua";

// ARGV: session, sender, members, received_at, expiry ms, max messages, max session bytes,
// max total bytes, the counter's value before the first seq, bookkeeping bytes per message,
// bookkeeping bytes per mailbox.
// Gives {0, seq} when stored, {1, 0} for a full mailbox, {2, 0} for a full store.
inline constexpr const char* APPEND_MESSAGE = R"lua(
local session, sender, members = ARGV[1], ARGV[2], ARGV[3]
local expiry, bookkeeping = tonumber(ARGV[5]), tonumber(ARGV[10])
local box, delivered = P .. 'mbox:' .. session, P .. 'dlv:' .. session
local now = now_ms()
purge_mailboxes(now, 64)
live_mailbox(session, now)
local cost = #sender + #members + bookkeeping
local function room()
  local held = redis.call('HGET', P .. 'mailbox_bytes', session)
  local added = cost
  if not held then
    held, added = tonumber(ARGV[11]), cost + tonumber(ARGV[11])
  end
  if redis.call('ZCARD', box) >= tonumber(ARGV[6]) or tonumber(held) + cost > tonumber(ARGV[7]) then
    return 1
  end
  if tonumber(redis.call('GET', P .. 'message_bytes') or '0') + added > tonumber(ARGV[8]) then
    return 2
  end
  return 0
end
local refused = room()
if refused ~= 0 then
  -- Messages the peer already fetched are no longer needed; only a backlog of undelivered ones
  -- fills a mailbox.
  local freed = 0
  for _, seq in ipairs(redis.call('SMEMBERS', delivered)) do
    local found = redis.call('ZRANGEBYSCORE', box, seq, seq)
    if found[1] then
      local found_sender, members_len = parse(found[1])
      freed = freed + #found_sender + members_len + bookkeeping
      redis.call('ZREM', box, found[1])
      unrun(session, tonumber(seq))
    end
  end
  redis.call('DEL', delivered)
  if freed > 0 then
    redis.call('HINCRBY', P .. 'mailbox_bytes', session, int(-freed))
    redis.call('INCRBY', P .. 'message_bytes', int(-freed))
  end
  refused = room()
end
local seq = 0
if refused == 0 then
  if not redis.call('HGET', P .. 'mailbox_bytes', session) then
    redis.call('HSET', P .. 'mailbox_bytes', session, ARGV[11])
    redis.call('INCRBY', P .. 'message_bytes', ARGV[11])
  end
  redis.call('SET', P .. 'seq', ARGV[9], 'NX')
  seq = redis.call('INCR', P .. 'seq')
  local top = redis.call('ZREVRANGE', box, 0, 0, 'WITHSCORES')
  local newest = redis.call('ZREVRANGE', P .. 'runs:' .. session, 0, 0)
  local last = newest[1] and run_info(session, newest[1]) or nil
  if last and last.sender == sender and top[2] and tonumber(top[2]) == last.last then
    set_run(session, last.first, seq, sender)
  else
    set_run(session, seq, seq, sender)
  end
  redis.call('ZADD', box, int(seq),
             int(seq) .. ' ' .. #sender .. ' ' .. ARGV[4] .. '\n' .. sender .. members)
  redis.call('HINCRBY', P .. 'mailbox_bytes', session, int(cost))
  redis.call('INCRBY', P .. 'message_bytes', int(cost))
  -- Relays holding a poll for this session can wake on it: those of this version read who sent
  -- it, and take the second notice that follows it for the same write; earlier ones read only
  -- the second.
  redis.call('PUBLISH', P .. 'message_senders', session .. ' ' .. sender)
  redis.call('PUBLISH', P .. 'messages', session)
end
touch_mailbox(session, now, expiry)
return {refused, seq}
)lua";

// ARGV: session, cost, max messages, max session bytes, max total bytes, bookkeeping bytes per
// mailbox. Gives 0 when a message of that cost would be stored (or delivered messages could make
// room for it), 1 for a full mailbox, 2 for a full store.
inline constexpr const char* MESSAGE_ROOM = R"lua(
local session, cost = ARGV[1], tonumber(ARGV[2])
local now = now_ms()
local expires = redis.call('ZSCORE', P .. 'mailbox_expiry', session)
local live = expires and tonumber(expires) >= now
if live and redis.call('SCARD', P .. 'dlv:' .. session) > 0 then
  return 0
end
local total = tonumber(redis.call('GET', P .. 'message_bytes') or '0')
local held = tonumber(redis.call('HGET', P .. 'mailbox_bytes', session) or '0')
local count, added = 0, cost + tonumber(ARGV[6])
if live then
  count, added = redis.call('ZCARD', P .. 'mbox:' .. session), cost
else
  total, held = total - held, tonumber(ARGV[6])
end
if count >= tonumber(ARGV[3]) or held + cost > tonumber(ARGV[4]) then
  return 1
end
if total + added > tonumber(ARGV[5]) then
  return 2
end
return 0
)lua";

// ARGV: session, after, exclude, max bytes, expiry ms. Gives the encoded messages.
inline constexpr const char* MESSAGES_AFTER = R"lua(
local session, exclude = ARGV[1], ARGV[3]
local now = now_ms()
if not live_mailbox(session, now) then
  return {}
end
local box = P .. 'mbox:' .. session
local limit, bytes = tonumber(ARGV[4]), 0
local found = {}
-- Takes the messages with low < seq <= high (no high: all above), each checked; false once the
-- answer is full.
local function take(low, high)
  local top = high and int(high) or '+inf'
  while true do
    local batch = redis.call('ZRANGEBYSCORE', box, '(' .. int(low), top, 'LIMIT', 0, 100)
    for _, m in ipairs(batch) do
      local sender, members_len, seq = parse(m)
      if exclude == '' or sender ~= exclude then
        bytes = bytes + members_len
        if bytes > limit and #found > 0 then
          return false
        end
        if exclude ~= '' then
          redis.call('SADD', P .. 'dlv:' .. session, seq)
        end
        found[#found + 1] = m
      end
      low = tonumber(seq)
    end
    if #batch < 100 then
      return true
    end
  end
end
local cursor = tonumber(ARGV[2])
if exclude == '' then
  take(cursor, nil)
else
  local run = run_at(session, cursor + 1, false)
  if run and run.last <= cursor then
    run = run_after(session, run.first)
  end
  while true do
    if not run then
      take(cursor, nil)
      break
    end
    if run.first > cursor + 1 and not take(cursor, run.first - 1) then
      break
    end
    if run.sender ~= exclude and not take(math.max(cursor, run.first - 1), run.last) then
      break
    end
    cursor = math.max(cursor, run.last)
    run = run_after(session, run.first)
  end
end
touch_mailbox(session, now, tonumber(ARGV[5]))
return found
)lua";

// ARGV: name "S/F/I", session, bytes, expiry ms, max session bytes, max total bytes, bookkeeping
// bytes per chunk. Gives 0 when stored, 1 for a full session, 2 for a full store.
inline constexpr const char* PUT_CHUNK = R"lua(
local name, session, data = ARGV[1], ARGV[2], ARGV[3]
local expiry = tonumber(ARGV[4])
local now = now_ms()
purge_chunks(now, 64)
local cost = math.max(#data, tonumber(ARGV[7]))
local old = tonumber(redis.call('HGET', P .. 'chunk_cost', name) or '0')
local held = tonumber(redis.call('HGET', P .. 'session_chunk_bytes', session) or '0')
if held - old + cost > tonumber(ARGV[5]) then
  return 1
end
if tonumber(redis.call('GET', P .. 'chunk_bytes') or '0') - old + cost > tonumber(ARGV[6]) then
  return 2
end
redis.call('SET', P .. 'chunk:' .. name, data, 'PXAT', int(now + expiry))
redis.call('ZADD', P .. 'chunk_expiry', int(now + expiry), name)
redis.call('HSET', P .. 'chunk_cost', name, int(cost))
redis.call('HINCRBY', P .. 'session_chunk_bytes', session, int(cost - old))
redis.call('INCRBY', P .. 'chunk_bytes', int(cost - old))
redis.call('PUBLISH', P .. 'chunks', name)
return 0
)lua";

// ARGV: name, session. Gives the chunk's bytes (nil when none) and forgets it.
inline constexpr const char* TAKE_CHUNK = R"lua(
local data = redis.call('GET', P .. 'chunk:' .. ARGV[1])
forget_chunk(ARGV[1], ARGV[2])
return data
)lua";

// ARGV: name, session. Gives 1 when the chunk was stored.
inline constexpr const char* DELETE_CHUNK = R"lua(
return forget_chunk(ARGV[1], ARGV[2])
)lua";

// ARGV: how many of each kind to purge at most (a batch that keeps Redis busy for a few
// milliseconds). Gives how many were purged.
inline constexpr const char* SWEEP = R"lua(
local now = now_ms()
return purge_chunks(now, tonumber(ARGV[1])) + purge_mailboxes(now, tonumber(ARGV[1]))
)lua";

// Gives {chunk count, chunk bytes} once expired chunks are purged.
inline constexpr const char* CHUNK_TOTALS = R"lua(
local now = now_ms()
while purge_chunks(now, 1000) > 0 do end
return {redis.call('ZCARD', P .. 'chunk_expiry'),
        tonumber(redis.call('GET', P .. 'chunk_bytes') or '0')}
)lua";

}  // namespace velorin::relay::redis_scripts
