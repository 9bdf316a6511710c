// SPDX-License-Identifier: Apache-2.0
#include "relay/message_json.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <vector>

namespace velorin::relay {
namespace {

// Checks a posted message against the JSON grammar and keeps its members as the sender wrote them,
// without building a tree. A recursive reader walks the text once, noting where each top-level
// member lies and the first fault it meets. read_posted_message() then cuts those spans out of the
// body, leaving out the names the relay sets itself. The spans are offsets into the body, so
// reader and body must see the same text.
constexpr const char* NOT_AN_OBJECT = "message must be a JSON object";
constexpr const char* TOO_DEEP = "message nests too deeply";
constexpr const char* REPEATED_NAME = "message repeats a member name";
constexpr const char* HUGE_NUMBER = "message holds a number too large to read";

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// Writes one code point in one to four bytes: 0xE9 becomes C3 A9, and 0x1F600 becomes F0 9F 98 80.
// Surrogates are not checked here; _escape() has refused or joined them before.
void _append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// A member of the top-level object: its name and where its text lies.
struct MemberSpan {
    std::string name;
    // From the opening quote of the name to one past the value, without the blanks around them.
    std::size_t begin;
    std::size_t end;
    std::optional<std::string> text_value;  // set when the value is a string
};

// The JSON grammar of RFC 8259 over UTF-8 text, read once from left to right.
class JsonReader {
  public:
    // Keeps a view, so the text must outlive the reader.
    explicit JsonReader(std::string_view text) : text_(text) {}

    // The top-level object's members; nothing when the text is not one object (see fault()).
    std::optional<std::vector<MemberSpan>> top_object() {
        // The mark is stepped over rather than cut off, which keeps every offset valid for the
        // whole body.
        if (text_.substr(0, BYTE_ORDER_MARK.size()) == BYTE_ORDER_MARK) {
            at_ = BYTE_ORDER_MARK.size();
        }
        _blanks();
        std::vector<MemberSpan> members;
        if (!_peek('{') || !_object(1, &members)) {
            return _fail(fault_ ? fault_ : NOT_AN_OBJECT);
        }
        _blanks();
        // Anything but blanks after the closing brace is refused, such as a second object.
        if (at_ != text_.size()) {
            return _fail(NOT_AN_OBJECT);
        }
        return members;
    }

    const char* fault() const { return fault_ ? fault_ : NOT_AN_OBJECT; }

  private:
    // The first fault stays: when a nested value is too deep, the callers that fail after it
    // cannot replace that reason with a general one.
    std::nullopt_t _fail(const char* fault) {
        if (!fault_) {
            fault_ = fault;
        }
        return std::nullopt;
    }
    bool _error(const char* fault) {
        _fail(fault);
        return false;
    }

    bool _peek(char c) const { return at_ < text_.size() && text_[at_] == c; }

    void _blanks() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' ||
                                      text_[at_] == '\n' || text_[at_] == '\r')) {
            ++at_;
        }
    }

    // `depth` is that of the enclosing container, and just a nested object or array adds one.
    // `text_value` is filled for a string alone and may be null.
    bool _value(int depth, std::string* text_value) {
        if (at_ >= text_.size()) {
            return _error(NOT_AN_OBJECT);
        }
        switch (text_[at_]) {
            case '{':
                return _object(depth + 1, nullptr);
            case '[':
                return _array(depth + 1);
            case '"':
                return _string(text_value);
            case 't':
                return _word("true");
            case 'f':
                return _word("false");
            case 'n':
                return _word("null");
            default:
                // Takes any other character too; a stray one fails there for want of a digit.
                return _number();
        }
    }

    // At "{". `top` collects the members of the top-level object.
    bool _object(int depth, std::vector<MemberSpan>* top) {
        // Tested before going deeper, which bounds the recursion and so the stack a hostile body
        // can use. The top object counts as 1, an array directly in it as 2.
        if (depth > MAX_MESSAGE_DEPTH) {
            return _error(TOO_DEEP);
        }
        ++at_;
        _blanks();
        // One set per object: the same name may appear again in a nested object, but not twice in
        // one.
        std::set<std::string> names;
        // An empty object is accepted here alone. After a comma the loop demands a name, so
        // {"a":1,} is refused.
        if (_peek('}')) {
            ++at_;
            return true;
        }
        while (true) {
            _blanks();
            const std::size_t begin = at_;
            std::string name;
            if (!_peek('"') || !_string(&name)) {
                return _error(NOT_AN_OBJECT);
            }
            _blanks();
            if (!_peek(':')) {
                return _error(NOT_AN_OBJECT);
            }
            ++at_;
            _blanks();
            std::string text_value;
            // Read before _value() moves on; it also tells an empty string from a value that is no
            // string.
            const bool is_text = _peek('"');
            if (!_value(depth, top && is_text ? &text_value : nullptr)) {
                return false;
            }
            if (top) {
                // Pushed before the blanks are skipped, so `end` sits right after the value. The
                // name is copied because the set below takes it by move.
                top->push_back({name, begin, at_, std::nullopt});
                if (is_text) {
                    top->back().text_value = std::move(text_value);
                }
            }
            if (!names.insert(std::move(name)).second) {
                return _error(REPEATED_NAME);
            }
            _blanks();
            if (_peek('}')) {
                ++at_;
                return true;
            }
            if (!_peek(',')) {
                return _error(NOT_AN_OBJECT);
            }
            ++at_;
        }
    }

    bool _array(int depth) {
        if (depth > MAX_MESSAGE_DEPTH) {
            return _error(TOO_DEEP);
        }
        ++at_;
        _blanks();
        if (_peek(']')) {
            ++at_;
            return true;
        }
        while (true) {
            _blanks();
            // After a comma a "]" lands here and fails as a number, so [1,] is refused.
            if (!_value(depth, nullptr)) {
                return false;
            }
            _blanks();
            if (_peek(']')) {
                ++at_;
                return true;
            }
            if (!_peek(',')) {
                return _error(NOT_AN_OBJECT);
            }
            ++at_;
        }
    }

    bool _word(std::string_view word) {
        // substr() stops at the end of the text, so a cut-off word merely differs. In "truex" the
        // word passes and the caller fails on the "x".
        if (text_.substr(at_, word.size()) != word) {
            return _error(NOT_AN_OBJECT);
        }
        at_ += word.size();
        return true;
    }

    // False when there was no digit at all; callers rely on this to refuse "1." and "1e".
    bool _digits() {
        const std::size_t start = at_;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
            ++at_;
        }
        return at_ > start;
    }

    // A number readers take as a double (whole numbers beyond 64 bits too) must have a finite
    // one, or the peer could not read the mailbox at all.
    bool _number() {
        const std::size_t start = at_;
        if (!_number_grammar()) {
            return false;
        }
        // Copied because strtod() needs a terminating zero, which a view into the body does not
        // promise.
        const std::string text(text_.substr(start, at_ - start));
        // 1e400 overflows to infinity and is refused; 1e-400 underflows to a finite value and
        // passes.
        if (!std::isfinite(std::strtod(text.c_str(), nullptr))) {
            return _error(HUGE_NUMBER);
        }
        return true;
    }

    bool _number_grammar() {
        if (_peek('-')) {
            ++at_;
        }
        // A leading zero stands alone: in "01" the number ends after the 0 and the caller fails on
        // the 1.
        if (_peek('0')) {
            ++at_;
        } else if (!_digits()) {
            return _error(NOT_AN_OBJECT);
        }
        if (_peek('.')) {
            ++at_;
            if (!_digits()) {
                return _error(NOT_AN_OBJECT);
            }
        }
        if (_peek('e') || _peek('E')) {
            ++at_;
            if (_peek('+') || _peek('-')) {
                ++at_;
            }
            if (!_digits()) {
                return _error(NOT_AN_OBJECT);
            }
        }
        return true;
    }

    // Reads four hex digits of either case, so "00e9" gives 0xE9. On a bad digit `at_` has already
    // moved, which does no harm since the whole read then fails.
    std::optional<std::uint32_t> _hex4() {
        if (at_ + 4 > text_.size()) {
            return std::nullopt;
        }
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[at_++];
            value <<= 4;
            if (c >= '0' && c <= '9') {
                value |= static_cast<std::uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                value |= static_cast<std::uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                value |= static_cast<std::uint32_t>(c - 'A' + 10);
            } else {
                return std::nullopt;
            }
        }
        return value;
    }

    // The escape after a backslash; false for one that is not JSON or a lone surrogate.
    bool _escape(std::string* out) {
        if (at_ >= text_.size()) {
            return false;
        }
        const char c = text_[at_++];
        static constexpr std::string_view simple = "\"\\/bfnrt";
        static constexpr std::string_view meaning = "\"\\/\b\f\n\r\t";
        // The two strings run in parallel: "n" is at index 5 in the first, and a newline at index
        // 5 in the second.
        if (const auto found = simple.find(c); found != std::string_view::npos) {
            if (out) {
                *out += meaning[found];
            }
            return true;
        }
        if (c != 'u') {
            return false;
        }
        auto code = _hex4();
        // A low surrogate may come only as the second half of a pair.
        if (!code || (*code >= 0xDC00 && *code <= 0xDFFF)) {
            return false;
        }
        if (*code >= 0xD800 && *code <= 0xDBFF) {
            if (text_.substr(at_, 2) != "\\u") {
                return false;
            }
            at_ += 2;
            const auto low = _hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) {
                return false;
            }
            // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
        }
        if (out) {
            _append_utf8(*out, *code);
        }
        return true;
    }

    // One UTF-8 sequence of two to four bytes at `at_`, no overlong form, no surrogate and
    // nothing above U+10FFFF.
    bool _utf8_sequence() {
        const auto byte = [this](std::size_t i) {
            return static_cast<unsigned char>(text_[at_ + i]);
        };
        const unsigned char lead = byte(0);
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        // C0 and C1 are left out because they could start only overlong forms; 80 to BF cannot
        // start a sequence.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            // The second byte carries the special limits: after E0 it starts at A0 to bar overlong
            // forms, and after ED it ends at 9F to bar surrogates.
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            // After F0 a second byte below 90 would be overlong; after F4 one above 8F would pass
            // U+10FFFF.
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        // The length is tested first, so the byte reads after it stay inside the text.
        if (at_ + length > text_.size() || byte(1) < low || byte(1) > high) {
            return false;
        }
        for (std::size_t i = 2; i < length; ++i) {
            if (byte(i) < 0x80 || byte(i) > 0xBF) {
                return false;
            }
        }
        at_ += length;
        return true;
    }

    // At the opening quote; `out`, when given, gets the unescaped text.
    bool _string(std::string* out) {
        ++at_;
        while (at_ < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[at_]);
            if (c == '"') {
                ++at_;
                return true;
            }
            // Raw control characters, line breaks included, must be written as escapes.
            if (c < 0x20) {
                return _error(NOT_AN_OBJECT);
            }
            if (c == '\\') {
                ++at_;
                if (!_escape(out)) {
                    return _error(NOT_AN_OBJECT);
                }
            } else if (c < 0x80) {
                if (out) {
                    *out += static_cast<char>(c);
                }
                ++at_;
            } else {
                const std::size_t start = at_;
                if (!_utf8_sequence()) {
                    return _error(NOT_AN_OBJECT);
                }
                if (out) {
                    out->append(text_.substr(start, at_ - start));
                }
            }
        }
        // The text ended before the closing quote.
        return _error(NOT_AN_OBJECT);
    }

    std::string_view text_;
    // Next byte to read; it never passes the end of the text.
    std::size_t at_ = 0;
    const char* fault_ = nullptr;
};

bool _is_relays_own(const std::string& name) {
    return name == "seq" || name == "received_at";
}

}  // namespace

// Gives the message, or the fault as text when the body is not acceptable. A `sender` that is no
// string is kept among the members but leaves the message's sender unset.
std::variant<PostedMessage, std::string> read_posted_message(std::string_view body) {
    JsonReader reader(body);
    const auto members = reader.top_object();
    if (!members) {
        return std::string(reader.fault());
    }
    PostedMessage message;
    bool all_kept = true;
    for (const MemberSpan& member : *members) {
        if (_is_relays_own(member.name)) {
            all_kept = false;
            continue;
        }
        if (member.name == "sender" && member.text_value) {
            message.sender = *member.text_value;
        }
    }
    // Returns before front() and back(), which need at least one member.
    if (members->empty()) {
        return message;
    }
    if (all_kept) {
        // The members with whatever the sender put between them.
        const std::size_t begin = members->front().begin;
        // One slice without the outer braces: { "a": 1 , "b":2 } gives "a": 1 , "b":2, inner
        // blanks included.
        message.members = std::string(body.substr(begin, members->back().end - begin));
        return message;
    }
    // Joins the remaining spans with bare commas: {"seq":9, "a":1, "b":2} gives "a":1,"b":2. If
    // every member was the relay's own, nothing is added.
    for (const MemberSpan& member : *members) {
        if (_is_relays_own(member.name)) {
            continue;
        }
        if (!message.members.empty()) {
            message.members += ',';
        }
        message.members.append(body.substr(member.begin, member.end - member.begin));
    }
    return message;
}

}  // namespace velorin::relay
