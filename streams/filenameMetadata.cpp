/*
 * Extracts tags such as artist and title from a file name by a pattern of literals, symbols and
 * optional parts in brackets. setPattern compiles the pattern into a list of parse states, and
 * parse then matches them against the name from the last to the first, each state taking a stretch
 * that ends where the one after it began. States remember their text when a match is accepted and
 * hand it over as tokens once the whole name has been matched. The states keep values between
 * these steps, so one object must not parse two names at the same time.
 */
#include "streams/filenameMetadata.h"

#include "base/unicode.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace {

// A matched stretch of the data, [lo, hi) in code points.
struct range {
    size_t lo;
    size_t hi;
};
typedef std::optional<range> found;

bool isDigit(uint32_t c) { return c >= '0' && c <= '9'; }
// The bound keeps code points outside ASCII away from isWhitespace, so blanks beyond ASCII are not
// trimmed.
bool isSpace(uint32_t c) { return c < 0x80 && isWhitespace(static_cast<int>(c)); }

utf32 trimmed(const utf32& d, range r) {
    size_t lo = r.lo, hi = r.hi;
    while (lo < hi && isSpace(d[lo])) ++lo;
    while (hi > lo && isSpace(d[hi - 1])) --hi;
    return utf32(d.substr(lo, hi - lo));
}

utf8 textOf(const utf32& points) { return uniString::utf32ToUtf8(points); }

} // namespace

class filenameMetadata::impl {
public:
    // One element of the pattern. find proposes the rightmost match that ends at or before p,
    // accept stores the text of the range finally chosen, storeTokens publishes it, and reset
    // forgets it before the next name.
    class parseState {
    public:
        virtual ~parseState() {}
        // Looks only at d[limit, p); the free-text form takes all of it.
        virtual found find(const utf32&, size_t p, size_t limit) { return range{limit, p}; }
        virtual void accept(const utf32&, range) {}
        virtual void storeTokens(tokenMap&) const {}
        virtual utf8 describe() const = 0;
        virtual void reset() {}
        virtual bool isOptional() const { return false; }
        // True for elements that keep the range they found. The others, free text and digit runs,
        // can be shortened from the left in parseData in favour of the element before them.
        virtual bool isAnchor() const { return false; }
    };
    typedef std::vector<std::unique_ptr<parseState>> stateList;

    class parseState_fixed;
    class parseState_digits;
    class parseState_year;
    class parseState_stringSymbol;
    class parseState_optional;

    utf32 pattern;
    utf32 data;
    tokenMap tokens;
    stateList states;

    void clearStates() {
        while (!states.empty()) states.pop_back();
    }
    void compilePattern(const utf8& text);
    void parseData(const utf8& name);
    utf8 describeStates(size_t last) const;
    utf8 dataText(size_t end) const { return textOf(utf32(data.substr(0, end))); }
    static utf8 symbolText(uint32_t c);
};

class filenameMetadata::impl::parseState_fixed : public parseState {
public:
    explicit parseState_fixed(const utf32& literal) : m_literal(literal) {}
    found find(const utf32& d, size_t p, size_t limit) override {
        size_t len = m_literal.size();
        // Besides an empty literal, this rules out a window shorter than the literal, for which
        // the unsigned hi - len below would reach before limit or wrap around.
        if (len == 0 || p < limit + len) return std::nullopt;
        // Slides the right end leftwards, so the last occurrence wins. For " - " in "A - B" the
        // end 5 fails, the end 4 matches and the range is [1, 4).
        for (size_t hi = p;; --hi) {
            if (d.compare(hi - len, len, m_literal) == 0) return range{hi - len, hi};
            if (hi == limit + len) return std::nullopt;
        }
    }
    utf8 describe() const override { return textOf(m_literal); }
    bool isAnchor() const override { return true; }

private:
    utf32 m_literal;
};

class filenameMetadata::impl::parseState_digits : public parseState {
public:
    // Finds the last run of digits and takes all of it: in "ab12c" the range is [2, 4).
    found find(const utf32& d, size_t p, size_t limit) override {
        for (size_t i = p; i > limit; --i) {
            if (!isDigit(d[i - 1])) continue;
            size_t lo = i - 1;
            while (lo > limit && isDigit(d[lo - 1])) --lo;
            return range{lo, i};
        }
        return std::nullopt;
    }
    utf8 describe() const override { return "%#"; }
};

class filenameMetadata::impl::parseState_year : public parseState {
public:
    found find(const utf32& d, size_t p, size_t limit) override {
        size_t count = 0, runEnd = 0;
        for (size_t i = p; i > limit; --i) {
            if (!isDigit(d[i - 1])) {
                count = 0;
                continue;
            }
            if (count == 0) runEnd = i;
            // Takes the last four digits of the rightmost run that has at least four, so "20195"
            // yields "0195". A shorter run is passed over, since a non-digit sets the count back
            // to zero.
            if (++count == 4) return range{i - 1, runEnd};
        }
        return std::nullopt;
    }
    void accept(const utf32& d, range r) override { m_value = utf32(d.substr(r.lo, r.hi - r.lo)); }
    void storeTokens(tokenMap& tokens) const override {
        if (!m_value.empty()) tokens["TYER"] = textOf(m_value);
    }
    utf8 describe() const override { return "%YEAR"; }
    void reset() override { m_value.clear(); }
    bool isAnchor() const override { return true; }

private:
    utf32 m_value;
};

class filenameMetadata::impl::parseState_stringSymbol : public parseState {
public:
    explicit parseState_stringSymbol(const utf8& key) : m_key(key) {}
    void accept(const utf32& d, range r) override {
        if (!m_key.empty()) m_value = trimmed(d, r);
    }
    void storeTokens(tokenMap& tokens) const override {
        // A value that was only blanks is empty after trimming and produces no token at all.
        if (!m_key.empty() && !m_value.empty()) tokens[m_key] = textOf(m_value);
    }
    utf8 describe() const override { return m_key.empty() ? utf8("*") : "%" + m_key; }
    void reset() override { m_value.clear(); }

private:
    utf8 m_key; // empty for the wildcard, which matches but keeps nothing
    utf32 m_value;
};

class filenameMetadata::impl::parseState_optional : public parseState {
public:
    stateList children;

    // Matches the children right to left as one sequence; the rightmost child may sit
    // anywhere to the left of p, the others must follow on without a gap.
    found find(const utf32& d, size_t p, size_t limit) override {
        // Children store values even when find is only a look-ahead, so each call has to start
        // from a clean state, and every failing exit resets them again. Otherwise an optional part
        // that was skipped could still leave tokens behind.
        reset();
        if (children.empty()) return std::nullopt;
        const size_t last = children.size() - 1;
        // cur is the right edge for the next child, start the position where the present attempt
        // began, and hi0 the right end of the whole match.
        size_t child = last, cur = p, start = p, hi0 = 0;
        bool first = true, done = false;
        while (!done) {
            if (cur == limit) {
                reset();
                return std::nullopt;
            }
            found m = children[child]->find(d, cur, limit);
            if (!m) {
                reset();
                return std::nullopt;
            }
            if (first) {
                hi0 = m->hi;
            } else if (m->hi != cur) {
                reset();
                // A gap between two children ends the attempt, and the next one starts a code
                // point further left with the rightmost child. As start shrinks each time, the
                // loop ends at limit at the latest.
                cur = --start;
                first = true;
                child = last;
                continue;
            }
            if (m->hi - m->lo != 1 && child > 0) {
                // A match longer than one code point gives room to its left neighbour. For "[ -
                // %N]" on "A - B" the title first takes [0, 5); the literal is found at [1, 4), so
                // the title shrinks to [4, 5) and the literal then follows on without a gap.
                found m2 = children[child - 1]->find(d, cur, limit);
                // Never past the child's own end: the rightmost child may lie left of cur.
                if (m2 && m2->hi > m->lo) m->lo = std::min(m2->hi, m->hi);
            }
            children[child]->accept(d, *m);
            cur = m->lo;
            first = false;
            if (child == 0)
                done = true;
            else
                --child;
        }
        return range{cur, hi0};
    }
    // The children take their final values from inside the accepted range.
    void accept(const utf32& d, range r) override { find(d, r.hi, r.lo); }
    void storeTokens(tokenMap& tokens) const override {
        for (const auto& c : children) c->storeTokens(tokens);
    }
    utf8 describe() const override {
        utf8 text("[");
        for (const auto& c : children) text += c->describe();
        return text + "]";
    }
    void reset() override {
        for (auto& c : children) c->reset();
    }
    bool isOptional() const override { return true; }
    bool isAnchor() const override {
        for (const auto& c : children)
            if (!c->isAnchor()) return false;
        return true;
    }
};

utf8 filenameMetadata::impl::symbolText(uint32_t c) {
    // The range runs from '0' to 'z'; any other code point is shown as its decimal number, for
    // example 233 for "é".
    if (c >= 48 && c <= 122) return utf8(std::string(1, static_cast<char>(c)));
    return utf8(tos(static_cast<unsigned int>(c)));
}

utf8 filenameMetadata::impl::describeStates(size_t last) const {
    utf8 text;
    // last is included, so an error message shows the pattern up to and including the element that
    // failed.
    for (size_t i = 0; i <= last && i < states.size(); ++i) text += states[i]->describe();
    return text;
}

void filenameMetadata::impl::compilePattern(const utf8& text) {
    clearStates();
    pattern = utf32(text);
    utf32 buffer;
    std::unique_ptr<parseState_optional> open;
    stateList* current = &states;
    // Literal characters gather in buffer until a symbol, a bracket or the end of the pattern
    // closes them into one state. Without the flush before each of these, the literal would end up
    // behind the element that follows it.
    auto flush = [&] {
        if (buffer.empty()) return;
        current->push_back(std::make_unique<parseState_fixed>(buffer));
        buffer.clear();
    };
    auto symbol = [&](std::unique_ptr<parseState> s) {
        flush();
        current->push_back(std::move(s));
    };
    for (size_t i = 0; i < pattern.size(); ++i) {
        uint32_t c = pattern[i];
        if (c == '[') {
            flush();
            if (open) throwRuntimeError("Optional sequences cannot be nested in pattern");
            open = std::make_unique<parseState_optional>();
            current = &open->children;
        } else if (c == ']') {
            flush();
            if (!open) throwRuntimeError("Unmatched ']' in pattern");
            // The move leaves open null, which is what the checks for nesting and for a missing
            // ']' rely on.
            states.push_back(std::move(open));
            current = &states;
        } else if (c == '*') {
            symbol(std::make_unique<parseState_stringSymbol>(utf8()));
        } else if (c == '%') {
            if (i + 1 == pattern.size()) throwRuntimeError("Bad pattern. Trailing %");
            // Advances i past the symbol character, so that the loop does not read it again as a
            // literal.
            uint32_t s = pattern[++i];
            switch (s) {
            case '#':
                symbol(std::make_unique<parseState_digits>());
                break;
            case '%':
                // "%%" joins the surrounding literal rather than forming a state of its own:
                // "100%% live" becomes the single literal "100% live".
                buffer.push_back('%');
                break;
            case 'A':
                // The keys used here and for the year are ID3v2 frame names: TALB album, TCON
                // genre, TIT2 title, TPE1 artist, TYER year.
                symbol(std::make_unique<parseState_stringSymbol>("TALB"));
                break;
            case 'G':
                symbol(std::make_unique<parseState_stringSymbol>("TCON"));
                break;
            case 'N':
                symbol(std::make_unique<parseState_stringSymbol>("TIT2"));
                break;
            case 'R':
                symbol(std::make_unique<parseState_stringSymbol>("TPE1"));
                break;
            case 'Y':
                symbol(std::make_unique<parseState_year>());
                break;
            default:
                throwRuntimeError("Unknown symbol %" + symbolText(s));
            }
        } else {
            buffer.push_back(c);
        }
    }
    if (open) throwRuntimeError("Unterminated optional sequence in pattern");
    flush();
}

void filenameMetadata::impl::parseData(const utf8& name) {
    data = utf32(name);
    for (auto& s : states) s->reset();
    const utf32& d = data;
    // Everything from p onwards has been matched already. For "%R - %N" on "A - B" the title takes
    // [4, 5), the literal [1, 4) and the artist [0, 1), which brings p to 0.
    size_t p = d.size();
    // Elements are taken from the last to the first; -1 means none is left.
    long cur = static_cast<long>(states.size()) - 1;
    long next = cur - 1;
    while (cur >= 0) {
        parseState& state = *states[cur];
        if (p == 0) throwRuntimeError("Premature end of data (" + describeStates(cur) + ")");
        found r = state.find(d, p, 0);
        // An optional part that is not found uses up no data; the element before it is tried at
        // the same p.
        if (!r && state.isOptional()) {
            cur = next;
            next = cur - 1;
            continue;
        }
        if (!r)
            throwRuntimeError("Parse error, symbol not found (" + describeStates(cur) + ") (" + dataText(p) + ")");
        // The match has to end exactly at p, because text between two elements would otherwise
        // vanish unnoticed.
        if (r->hi != p)
            throwRuntimeError("Parse error, data skipped to find symbol (" + describeStates(cur) + ") (" +
                              dataText(p) + ")");
        // Free text gives up what the element before it can take.
        if (!state.isAnchor()) {
            while (next >= 0) {
                parseState& before = *states[next];
                found r2 = before.find(d, p, 0);
                // A neighbour that is no anchor and reaches up to p would leave nothing for this
                // element, so it is asked again from one code point further left. With "%R%N" on
                // "AB" the artist gets "A" and the title "B".
                if (r2 && r2->hi == p && !before.isAnchor()) r2 = before.find(d, p - 1, 0);
                if (r2 && r2->hi > r->lo) {
                    r->lo = r2->hi;
                    break;
                }
                // An absent optional part cannot mark a border, so the element before it is
                // consulted. Because next moves along, the main loop passes over that part as
                // well.
                if (!r2 && before.isOptional()) {
                    --next;
                    continue;
                }
                break;
            }
        }
        state.accept(d, *r);
        p = r->lo;
        cur = next;
        next = cur - 1;
    }
    if (p > 0) throwRuntimeError("Data extends beyond pattern (" + dataText(p) + ")");
    // Reached only after a complete match, so a name that fails to parse leaves the tokens of the
    // previous one in place.
    tokens.clear();
    for (const auto& s : states) s->storeTokens(tokens);
}

namespace {
filenameMetadata::impl& checked(filenameMetadata::impl* p, const char* operation) {
    if (!p) throw std::logic_error(std::string(operation) + " internal impl object is null");
    return *p;
}
} // namespace

filenameMetadata::filenameMetadata() : m_impl(new impl) {}

filenameMetadata::~filenameMetadata() {
    delete m_impl;
    m_impl = nullptr;
}

void filenameMetadata::setPattern(const utf8& pattern) { checked(m_impl, "setPattern").compilePattern(pattern); }

void filenameMetadata::parse(const utf8& name) { checked(m_impl, "parse").parseData(name); }

const filenameMetadata::tokenMap& filenameMetadata::getTokens() const { return checked(m_impl, "getTokens").tokens; }

utf8& filenameMetadata::operator[](const utf8& key) { return checked(m_impl, "operator[]").tokens[key]; }

size_t filenameMetadata::countTokens() const { return checked(m_impl, "countTokens").tokens.size(); }

void filenameMetadata::deleteToken(const utf8& key) { checked(m_impl, "deleteToken").tokens.erase(key); }
