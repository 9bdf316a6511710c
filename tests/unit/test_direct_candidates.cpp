// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "velorin/direct/candidates.hpp"
#include "velorin/direct/link_keys.hpp"

namespace velorin {
namespace {

// Checks how a peer's list of addresses is filtered and turned into dial targets, and how link
// keys and machine tokens follow from a master key. This helper builds one list entry and takes
// address and port as raw JSON, so that tests can pass wrong types as well as wrong values.
// Parsing is expected to drop unusable entries without throwing, and our own payload must pass
// through that same parser unchanged. Dial targets are then made from the parsed result, with
// loopback added only when the caller says both peers share a machine. The key tests change one
// input at a time and expect different results.
nlohmann::json entry(nlohmann::json address, nlohmann::json port, const char* kind = "local") {
    return {{"kind", kind}, {"address", std::move(address)}, {"port", std::move(port)}};
}

TEST(DirectCandidates, APeersListKeepsOnlyWhatCanBeDialedAsIs) {
    const struct {
        const char* name;
        nlohmann::json entry;
        bool kept;
    } cases[] = {
        {"IPv4", entry("192.168.1.5", 40123), true},
        {"IPv6 unique local", entry("fd00::5", 40123), true},
        {"IPv6 global", entry("2001:db8::1", 1), true},
        {"IPv4 link-local", entry("169.254.3.4", 65535), true},
        {"a later kind", entry("192.168.1.5", 40123, "observed"), false},
        {"a name", entry("localhost", 40123), false},
        {"a name that looks like a number", entry("192.168.1.5.example", 40123), false},
        {"leading zeros", entry("192.168.001.5", 40123), false},
        {"IPv6 not in its shortest form", entry("fd00:0:0:0:0:0:0:5", 40123), false},
        {"IPv6 upper case", entry("FD00::5", 40123), false},
        {"IPv6 with a scope", entry("fe80::1%eth0", 40123), false},
        {"IPv6 link-local", entry("fe80::1", 40123), false},
        {"IPv4 written as IPv6", entry("::ffff:192.168.1.5", 40123), false},
        {"loopback", entry("127.0.0.1", 40123), false},
        {"IPv6 loopback", entry("::1", 40123), false},
        {"unspecified", entry("0.0.0.0", 40123), false},
        {"IPv6 unspecified", entry("::", 40123), false},
        {"multicast", entry("224.0.0.1", 40123), false},
        {"IPv6 multicast", entry("ff02::1", 40123), false},
        {"broadcast", entry("255.255.255.255", 40123), false},
        {"address with a port", entry("192.168.1.5:80", 40123), false},
        {"address not text", entry(nlohmann::json::array({192, 168, 1, 5}), 40123), false},
        {"port 0", entry("192.168.1.5", 0), false},
        {"port past 65535", entry("192.168.1.5", 65536), false},
        {"negative port", entry("192.168.1.5", -1), false},
        {"fractional port", entry("192.168.1.5", 80.5), false},
        {"port as text", entry("192.168.1.5", "80"), false},
        {"entry not an object", nlohmann::json("192.168.1.5"), false},
    };
    for (const auto& c : cases) {
        // Each entry is parsed in a list of its own, so the count of 0 or 1 speaks for that entry
        // alone.
        const PeerCandidates peer =
            parse_peer_candidates({{"candidates", nlohmann::json::array({c.entry})}});
        EXPECT_EQ(peer.candidates.size(), c.kept ? 1u : 0u) << c.name;
    }
}

TEST(DirectCandidates, ALongListIsReadOnlyAsFarAsTheBoundAndOnceEach) {
    // The list has 1002 entries. The port rises with each step of the loop, so entries stay
    // distinct even when the address repeats after 250 steps.
    nlohmann::json list = nlohmann::json::array();
    list.push_back(entry("10.0.0.1", 1000));
    list.push_back(entry("10.0.0.1", 1000));  // a repeat
    for (int i = 0; i < 1000; ++i)
        list.push_back(entry("10.0.1." + std::to_string(i % 250 + 1), 2000 + i));
    const PeerCandidates peer = parse_peer_candidates({{"candidates", list}, {"port", 1000}});
    // The bound counts entries read, not entries kept. The repeat takes up one of the first
    // MAX_CANDIDATES places and adds nothing, which leaves one fewer.
    ASSERT_EQ(peer.candidates.size(), MAX_CANDIDATES - 1);
    EXPECT_EQ(peer.candidates[0], (Candidate{"local", "10.0.0.1", 1000}));
    EXPECT_EQ(peer.candidates[1], (Candidate{"local", "10.0.1.1", 2000}));
    EXPECT_EQ(peer.port, 1000);
}

TEST(DirectCandidates, PayloadsOfAnyShapeParseToWhatIsUsable) {
    // Payloads come from the peer, so null, arrays, text and members of the wrong type must all
    // yield defaults rather than a JSON exception. A port sent as "80" counts as absent and is not
    // converted.
    for (const nlohmann::json& payload :
         {nlohmann::json(), nlohmann::json::array(), nlohmann::json("text"),
          nlohmann::json{{"candidates", "192.168.1.5"}}, nlohmann::json{{"candidates", 5}},
          nlohmann::json{{"machine", 5}, {"port", "80"}}}) {
        const PeerCandidates peer = parse_peer_candidates(payload);
        EXPECT_TRUE(peer.candidates.empty()) << payload.dump();
        EXPECT_EQ(peer.port, 0) << payload.dump();
        EXPECT_EQ(peer.machine_token, "") << payload.dump();
    }
    // A token of 65 characters is dropped whole, not cut to a shorter one.
    EXPECT_EQ(parse_peer_candidates({{"machine", std::string(65, 'a')}}).machine_token, "");
}

TEST(DirectCandidates, OurPayloadReadsBackAndNamesNoLoopback) {
    // The result depends on the network interfaces of the machine running the test and may be
    // empty; the round trip below has to hold in that case too.
    const std::vector<Candidate> ours = local_candidates(40123);
    for (const Candidate& candidate : ours) {
        EXPECT_EQ(candidate.kind, CANDIDATE_LOCAL);
        EXPECT_NE(candidate.address.rfind("127.", 0), 0u) << candidate.address;
        EXPECT_NE(candidate.address, "::1");
    }
    const nlohmann::json payload = candidates_payload(ours, 40123, "token");
    const PeerCandidates read = parse_peer_candidates(payload);
    // Equality of the whole list means that each address we offer satisfies the parser's own
    // rules, and that we offer no more than it reads.
    EXPECT_EQ(read.candidates, ours);
    EXPECT_EQ(read.port, 40123);
    EXPECT_EQ(read.machine_token, "token");
}

TEST(DirectCandidates, LoopbackIsDialedOnlyOnOneMachine) {
    const PeerCandidates peer =
        parse_peer_candidates(candidates_payload({{"local", "10.1.2.3", 5000}}, 5000, "t"));
    EXPECT_EQ(dial_targets(peer, false), (std::vector<Candidate>{{"local", "10.1.2.3", 5000}}));
    // Loopback comes first, IPv4 before IPv6, using the port given for the payload as a whole. The
    // peer's listed candidates follow and remain available.
    EXPECT_EQ(dial_targets(peer, true), (std::vector<Candidate>{{"loopback", "127.0.0.1", 5000},
                                                                {"loopback", "::1", 5000},
                                                                {"local", "10.1.2.3", 5000}}));
}

TEST(DirectLinkKeys, EachDirectionHasItsOwnKeyAndOnlyTwoPeersHaveOne) {
    const Bytes master(32, 7);
    const LinkPsk a_to_b = derive_link_psk(master, "ABCDEFGHIJ", "AAAAAAAA", "BBBBBBBB");
    const LinkPsk again = derive_link_psk(master, "ABCDEFGHIJ", "AAAAAAAA", "BBBBBBBB");
    // Only the order of the two client ids changes, which must be enough to give this direction
    // another key and identity.
    const LinkPsk b_to_a = derive_link_psk(master, "ABCDEFGHIJ", "BBBBBBBB", "AAAAAAAA");
    const LinkPsk other_session = derive_link_psk(master, "ABCDEFGHIK", "AAAAAAAA", "BBBBBBBB");
    const LinkPsk other_master =
        derive_link_psk(Bytes(32, 8), "ABCDEFGHIJ", "AAAAAAAA", "BBBBBBBB");
    EXPECT_EQ(a_to_b.key.size(), 32u);
    EXPECT_EQ(a_to_b.identity.size(), 16u);
    EXPECT_TRUE(a_to_b.key == again.key);
    EXPECT_EQ(a_to_b.identity, again.identity);
    // Both parts must differ in each case: an identity that stayed the same would not tell the two
    // links apart, even with separate keys.
    for (const LinkPsk* other : {&b_to_a, &other_session, &other_master}) {
        EXPECT_FALSE(a_to_b.key == other->key);
        EXPECT_NE(a_to_b.identity, other->identity);
    }
    // Equal IDs would let a side's dial complete with its own listener.
    EXPECT_THROW(derive_link_psk(master, "ABCDEFGHIJ", "AAAAAAAA", "AAAAAAAA"),
                 std::invalid_argument);
}

TEST(DirectLinkKeys, MachineTokensMatchOnlyForOneMachineInOneSession) {
    const Bytes master(32, 7);
    const std::string token = machine_token(master, "ABCDEFGHIJ", "0123456789abcdef");
    EXPECT_EQ(token.size(), 22u);
    // Two peers compare tokens computed separately, so equal inputs must give equal text. The next
    // three lines change the machine id's last digit, the session and the master key in turn.
    EXPECT_EQ(token, machine_token(master, "ABCDEFGHIJ", "0123456789abcdef"));
    EXPECT_NE(token, machine_token(master, "ABCDEFGHIJ", "0123456789abcdee"));
    EXPECT_NE(token, machine_token(master, "ABCDEFGHIK", "0123456789abcdef"));
    EXPECT_NE(token, machine_token(Bytes(32, 8), "ABCDEFGHIJ", "0123456789abcdef"));
    // An empty machine id gives an empty token instead of one derived from nothing.
    EXPECT_EQ(machine_token(master, "ABCDEFGHIJ", ""), "");
}

}  // namespace
}  // namespace velorin
