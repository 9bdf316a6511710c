// SPDX-License-Identifier: Apache-2.0
#pragma once

// Where a peer can be reached directly, and the sealed payload that tells the peer. The payload
// (kind DIRECT_CANDIDATES_KIND, sent through the mailbox, never in the clear):
//
//   {"candidates": [{"kind": "local", "address": "192.168.1.5", "port": 40123}, ...],
//    "port": 40123, "machine": "<machine_token>"}
//
// "local" is an address of one of the sender's interfaces with its listener's port; later kinds
// (an address the relay observed, say) join the same list, and a reader skips kinds it does not
// know. `port` is the listener's port. Loopback never goes on the wire: a dialer adds it (with
// `port`) for itself when both machine tokens are equal, i.e. when both peers run on one machine.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velorin/direct/socket.hpp"

namespace velorin {

inline constexpr const char* DIRECT_CAPABILITY = "direct_v1";
inline constexpr const char* DIRECT_CANDIDATES_KIND = "direct_candidates";
inline constexpr const char* CANDIDATE_LOCAL = "local";
inline constexpr const char* CANDIDATE_LOOPBACK = "loopback";  // made by the dialer, never sent
// Neither side sends, or dials, more than this many candidates.
inline constexpr std::size_t MAX_CANDIDATES = 16;

struct Candidate {
    std::string kind;
    std::string address;  // numeric, canonical: "192.168.1.5", "fd00::5"
    std::uint16_t port = 0;

    bool operator==(const Candidate&) const = default;
};

// Could a peer elsewhere reach this address? Not for the unspecified, loopback, multicast or
// broadcast addresses, IPv6 link-local ones (they need the dialer's interface) and IPv4 written
// as IPv6.
bool usable_candidate_address(const detail::IpAddress& address);

// This machine's usable interface addresses with `port`, IPv4 first, at most MAX_CANDIDATES.
std::vector<Candidate> local_candidates(std::uint16_t port);

// The payload for the peer.
nlohmann::json candidates_payload(const std::vector<Candidate>& candidates, std::uint16_t port,
                                  const std::string& machine_token);

// What a peer's payload offers. It is hostile input: only the first MAX_CANDIDATES entries are
// read, and of those only entries of a known kind with a usable canonical numeric address (no
// name is ever resolved) and a whole-number port from 1 to 65535, each once.
struct PeerCandidates {
    std::vector<Candidate> candidates;
    std::uint16_t port = 0;     // the listener's port; 0 when absent or unusable
    std::string machine_token;  // empty when absent or not text
};
PeerCandidates parse_peer_candidates(const nlohmann::json& payload);

// What to dial: the peer's candidates, and before them its port on loopback (IPv4 and IPv6)
// when `same_machine` and the payload named its port.
std::vector<Candidate> dial_targets(const PeerCandidates& peer, bool same_machine);

}  // namespace velorin
