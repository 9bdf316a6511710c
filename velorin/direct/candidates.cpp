// SPDX-License-Identifier: Apache-2.0
#include "velorin/direct/candidates.hpp"

#include <algorithm>
#include <limits>

namespace velorin {
namespace {

// Decides which addresses two peers offer each other for a direct connection and which of them get
// dialed. One side lists its interface addresses and packs them into a JSON payload; the other
// parses that payload, dropping bad entries instead of failing, and turns the result into an
// ordered list of targets. Both directions apply the same address filter. Loopback never passes
// it, so loopback targets come only from dial_targets.
constexpr std::size_t MAX_TOKEN_CHARS = 64;

// A port as a peer wrote it: a whole JSON number from 1 to 65535, else 0.
std::uint16_t _port(const nlohmann::json& value) {
    // Tested first because is_number_integer is also true for unsigned values. The range check
    // precedes the cast, which would otherwise turn 65537 into port 1. A number such as 8080.0 is
    // a float and ends as 0.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        return number <= std::numeric_limits<std::uint16_t>::max()
                   ? static_cast<std::uint16_t>(number)
                   : 0;
    }
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        return number >= 1 && number <= std::numeric_limits<std::uint16_t>::max()
                   ? static_cast<std::uint16_t>(number)
                   : 0;
    }
    return 0;
}

bool _all_zero(const std::uint8_t* bytes, std::size_t count) {
    return std::all_of(bytes, bytes + count, [](std::uint8_t b) { return b == 0; });
}

}  // namespace

bool usable_candidate_address(const detail::IpAddress& address) {
    const auto& b = address.bytes;
    if (!address.v6) {
        const bool unspecified = b[0] == 0;  // 0.0.0.0/8
        const bool loopback = b[0] == 127;
        const bool multicast = b[0] >= 224;  // multicast, reserved and broadcast
        return !unspecified && !loopback && !multicast;
    }
    if (_all_zero(b.data(), 15) && (b[15] == 0 || b[15] == 1))  // :: and ::1
        return false;
    if (b[0] == 0xff)  // multicast
        return false;
    // The mask keeps the top two bits of the second byte, so fe80 to febf match: 0xbf & 0xc0 is
    // 0x80. For fec0 the result is 0xc0, which does not match.
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80)  // fe80::/10 needs a scope
        return false;
    if (_all_zero(b.data(), 10) && b[10] == 0xff && b[11] == 0xff)  // ::ffff:a.b.c.d
        return false;
    return true;
}

std::vector<Candidate> local_candidates(std::uint16_t port) {
    std::vector<Candidate> found;
    std::vector<detail::IpAddress> addresses = detail::interface_addresses();
    // Puts IPv4 first while keeping the system's order within each family, so when the list is cut
    // at MAX_CANDIDATES, the IPv6 addresses are the first to go.
    std::stable_partition(addresses.begin(), addresses.end(),
                          [](const detail::IpAddress& a) { return !a.v6; });
    for (const detail::IpAddress& address : addresses) {
        if (!usable_candidate_address(address))
            continue;
        Candidate candidate{CANDIDATE_LOCAL, detail::ip_address_text(address), port};
        // Kind and port are the same for all entries here, so a match means that the address text
        // repeats.
        if (std::find(found.begin(), found.end(), candidate) != found.end())
            continue;
        found.push_back(std::move(candidate));
        if (found.size() == MAX_CANDIDATES)
            break;
    }
    return found;
}

nlohmann::json candidates_payload(const std::vector<Candidate>& candidates, std::uint16_t port,
                                  const std::string& machine_token) {
    nlohmann::json list = nlohmann::json::array();
    for (const Candidate& candidate : candidates)
        list.push_back(
            {{"kind", candidate.kind}, {"address", candidate.address}, {"port", candidate.port}});
    nlohmann::json payload = {{"candidates", std::move(list)}, {"port", port}};
    // An empty token is left out rather than sent as an empty string.
    if (!machine_token.empty())
        payload["machine"] = machine_token;
    return payload;
}

// Accepts whatever JSON the peer sent. A missing or malformed member is skipped and the rest is
// still read, so the result may be partly or wholly empty.
PeerCandidates parse_peer_candidates(const nlohmann::json& payload) {
    PeerCandidates peer;
    if (!payload.is_object())
        return peer;
    const auto machine = payload.find("machine");
    // The limit counts bytes, and a longer token is ignored rather than cut.
    if (machine != payload.end() && machine->is_string() &&
        machine->get_ref<const std::string&>().size() <= MAX_TOKEN_CHARS)
        peer.machine_token = machine->get<std::string>();
    const auto port = payload.find("port");
    if (port != payload.end())
        peer.port = _port(*port);
    const auto list = payload.find("candidates");
    if (list == payload.end() || !list->is_array())
        return peer;
    // Limits the entries looked at, not those kept, so malformed or repeated entries use up places
    // too.
    const std::size_t read = std::min(list->size(), MAX_CANDIDATES);
    for (std::size_t i = 0; i < read; ++i) {
        const nlohmann::json& entry = (*list)[i];
        if (!entry.is_object())
            continue;
        const auto kind = entry.find("kind");
        const auto address = entry.find("address");
        const auto port = entry.find("port");
        if (kind == entry.end() || !kind->is_string() || *kind != CANDIDATE_LOCAL)
            continue;
        if (address == entry.end() || !address->is_string())
            continue;
        if (port == entry.end() || _port(*port) == 0)
            continue;
        // Parsing serves only to check the address. The candidate keeps the peer's own spelling,
        // so two spellings of one IPv6 address are not seen as duplicates.
        const auto parsed = detail::parse_ip_address(address->get_ref<const std::string&>());
        if (!parsed || !usable_candidate_address(*parsed))
            continue;
        Candidate candidate{CANDIDATE_LOCAL, address->get<std::string>(), _port(*port)};
        if (std::find(peer.candidates.begin(), peer.candidates.end(), candidate) ==
            peer.candidates.end())
            peer.candidates.push_back(std::move(candidate));
    }
    return peer;
}

std::vector<Candidate> dial_targets(const PeerCandidates& peer, bool same_machine) {
    std::vector<Candidate> targets;
    // On the same machine loopback is tried in both families, ahead of the peer's own candidates.
    // A port of 0, which _port returns for an unusable value, adds no loopback target.
    if (same_machine && peer.port != 0) {
        targets.push_back({CANDIDATE_LOOPBACK, "127.0.0.1", peer.port});
        targets.push_back({CANDIDATE_LOOPBACK, "::1", peer.port});
    }
    targets.insert(targets.end(), peer.candidates.begin(), peer.candidates.end());
    return targets;
}

}  // namespace velorin
