// A token record of the top node: a named lock that one user grabs, several
// users inhibit together, or the holder gives to another user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>

enum MCS_TokenState : uint32_t {
    MCS_TOKEN_FREE = 0,
    MCS_TOKEN_GRABBED = 1,
    MCS_TOKEN_INHIBITED = 3,
    MCS_TOKEN_GIVING = 6,
};

class MCS_Token {
public:
    // Records one domain keeps; past this a request answers 12.
    static constexpr size_t MAX_TOKENS = 65536;

    explicit MCS_Token(uint32_t id) : token_id(id) {}

    // Users of a node: a terminal's id | 1..15, or a server's own users and
    // those below it (id | 1 .. id | 0xFFFFF).
    static bool NodeHasUser(uint32_t node_id, uint32_t user_id);
    // Forgets the users of that node; returns the new state.
    uint32_t OnNodeDetached(uint32_t node_id);

    uint32_t token_id;
    uint32_t owner = 0;
    uint32_t recipient = 0;
    std::set<uint32_t> inhibitors;
    uint32_t state = MCS_TOKEN_FREE;
};
