/*
 * Turns song details from XML documents, file names or plain titles into XML documents or ICY
 * text, and keeps a container of ID3v2 values. The XML conversions parse into a short-lived tree,
 * pick texts by path and build the result from small element and wrapper helpers. File names and
 * plain titles first become a token map keyed by frame id, which either document form is written
 * from. ICY output goes through icyTitle, which enforces the size limit that icyMetadataBlock
 * relies on.
 */
#include "streams/metadata.h"

#include "base/file.h"
#include "base/logger.h"
#include "base/unicode.h"
#include "base/xml.h"
#include "streams/filenameMetadata.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

const char* const xmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n";
const char* const metadataOpen = "<metadata>\n";
const char* const metadataClose = "</metadata>\n";
const char* const indent = "\t\t";
const char* const icyOpen = "StreamTitle='";
const char* const icyClose = "';";
const char* const filenameFailure = "Failure converting filename to metadata ";

// One parsed document, freed when the conversion returns or raises.
class document {
public:
    // Malformed input raises here, before a conversion has built any output.
    explicit document(const utf8& xml) : m_root(parseXML(xml)) {}
    utf8 text(const std::string& path) const { return xmlPathText(m_root.get(), path, ""); }
    const xmlNode* root() const { return m_root.get(); }

private:
    std::unique_ptr<xmlNode> m_root;
};

utf8 joined(std::initializer_list<utf8> parts) {
    utf8 text;
    for (const utf8& p : parts) {
        if (p.empty()) continue;
        // The separator depends on what is already written, not on position: an empty artist with
        // name "B" gives "B", not " - B".
        if (!text.empty()) text += " - ";
        text += p;
    }
    return text;
}

// Characters that XML forbids are dropped first, since escaping cannot make them legal. The name
// is written as it is, so it must already be a valid element name.
utf8 element(const utf8& name, const utf8& text) {
    return "<" + name + ">" + uniString::escapeXML(uniString::withoutNonXmlCharacters(text)) + "</" + name + ">";
}

// An empty text yields no line at all, so an absent field leaves no empty element behind.
utf8 indentedLine(const utf8& name, const utf8& text) {
    return text.empty() ? utf8() : indent + element(name, text) + "\n";
}

// The bare file name: no extension, no folders in either slash style, no drive.
utf8 fallbackName(const utf8& name) {
    // Each cut works on what the previous one left: "D:\songs\tune.mp3" loses its extension, has
    // no "/" to cut at, and becomes "tune" at the last backslash.
    utf8 bare = textAfterLast(textAfterLast(textAfterLast(stripExtension(name), "/"), "\\"), ":");
    // The documents declare UTF-8; a name in another encoding must not break them.
    return uniString::utf8OrLatin1(bare);
}

// The pattern's tokens, or false after logging why the name does not fit.
bool patternTokens(const utf8& name, const utf8& pattern, filenameMetadata::tokenMap& tokens) {
    try {
        filenameMetadata m;
        m.setPattern(pattern);
        m.parse(name);
        // Reached only when both the pattern and the name were accepted, so after a failure the
        // caller's map is unchanged.
        tokens = m.getTokens();
        return true;
    } catch (const std::exception& e) {
        QEV_logger::log(QEV_logger::errorMessage(filenameFailure + utf8(e.what())));
        return false;
    }
}

// Unlike patternTokens, a failure here is not logged; the empty map it returns leads to a document
// without a name.
filenameMetadata::tokenMap plainTitleTokens(const utf8& title) {
    filenameMetadata::tokenMap tokens;
    try {
        filenameMetadata m;
        m.setPattern("%N");
        m.parse(uniString::utf8OrLatin1(title));
        tokens = m.getTokens();
    } catch (const std::runtime_error&) {
        // Only an empty title fails "%N"; it simply has no name.
    }
    return tokens;
}

// The table fixes both the order of the elements and which tokens are used; a token with any other
// key is left out.
utf8 songDocument3901(const filenameMetadata::tokenMap& tokens) {
    static const std::pair<const char*, const char*> fields[] = {
        {"TIT2", "name"}, {"TPE1", "artist"}, {"TALB", "album"}, {"TCON", "genre"}, {"TYER", "year"}};
    utf8 lines;
    for (const auto& f : fields) {
        auto t = tokens.find(f.first);
        if (t != tokens.end()) lines += indentedLine(f.second, t->second);
    }
    return lines;
}

utf8 wrap3901(const utf8& songLines) {
    // One operand has to be a utf8, because two character pointers cannot be added. This form
    // carries no XML declaration, unlike wrap3902.
    return metadataOpen + utf8("\t<length>0</length>\n\t<song>\n") + songLines + "\t</song>\n" + metadataClose;
}

// Keys become element names directly, and element is called without the empty check of
// indentedLine, so a token with empty text still writes its element.
utf8 tokenLines3902(const filenameMetadata::tokenMap& tokens) {
    utf8 lines;
    for (const auto& t : tokens) lines += element(t.first, t.second) + "\n";
    return lines;
}

utf8 wrap3902(const utf8& lines) { return xmlDeclaration + utf8(metadataOpen) + lines + metadataClose; }

} // namespace

// Only album, artist and name are carried over; other fields such as genre or year are lost.
utf8 metadata::convert3901To3902(const utf8& xml3901) {
    document d(xml3901);
    utf8 lines = indentedLine("TALB", d.text("/metadata/song/album")) +
                 indentedLine("TPE1", d.text("/metadata/song/artist")) +
                 indentedLine("TIT2", d.text("/metadata/song/name"));
    return wrap3902(lines);
}

utf8 metadata::convert3902To3901(const utf8& xml3902) {
    document d(xml3902);
    return xmlDeclaration + utf8(metadataOpen) + "<song>\n" + indentedLine("album", d.text("/metadata/TALB")) +
           indentedLine("artist", d.text("/metadata/TPE1")) + indentedLine("name", d.text("/metadata/TIT2")) +
           "</song>\n" + metadataClose;
}

// With artist "A", no album and name "B" the result is "StreamTitle='A - B';".
utf8 metadata::icyTitleFrom3901(const utf8& xml3901) {
    document d(xml3901);
    return icyTitle(
        joined({d.text("/metadata/song/artist"), d.text("/metadata/song/album"), d.text("/metadata/song/name")}));
}

utf8 metadata::icyTitleFrom3902(const utf8& xml3902) { return icyTitle(titleFrom3902(xml3902)); }

utf8 metadata::titleFrom3902(const utf8& xml3902) {
    document d(xml3902);
    return joined({d.text("/metadata/TPE1"), d.text("/metadata/TIT2")});
}

// The temporary document lives to the end of the statement, and text returns by value, so the
// result outlives the tree.
utf8 metadata::tencFrom3902(const utf8& xml3902) { return document(xml3902).text("/metadata/TENC"); }

utf8 metadata::soonFrom3902(const utf8& xml3902) { return document(xml3902).text("/metadata/extension/soon"); }

std::vector<utf8> metadata::nextTitlesFrom3902(const utf8& xml3902) {
    // The tree must stay alive during the loop, which reads its nodes through plain pointers.
    document d(xml3902);
    std::vector<utf8> titles;
    // seq 1 is the title playing now.
    for (const xmlNode* t : xmlFindNodes(d.root(), "/metadata/extension/title"))
        if (parseInt(xmlAttributeOr(t, "seq", "")) > 1) titles.push_back(t->text());
    return titles;
}

utf8 metadata::filenameTo3901(const utf8& name, const utf8& pattern) {
    filenameMetadata::tokenMap tokens;
    if (patternTokens(name, pattern, tokens)) return wrap3901(songDocument3901(tokens));
    // The pattern did not fit, so the token map is ignored and the bare name is used.
    return wrap3901(element("name", fallbackName(name)));
}

utf8 metadata::filenameTo3902(const utf8& name, const utf8& pattern) {
    filenameMetadata::tokenMap tokens;
    if (patternTokens(name, pattern, tokens)) return wrap3902(tokenLines3902(tokens));
    return wrap3902(element("TIT2", fallbackName(name)) + "\n");
}

utf8 metadata::plainTitleTo3901(const utf8& title) { return wrap3901(songDocument3901(plainTitleTokens(title))); }

utf8 metadata::plainTitleTo3902(const utf8& title) { return wrap3902(tokenLines3902(plainTitleTokens(title))); }

utf8 metadata::extractStreamTitle(const utf8& metadataText) {
    utf8 title;
    extractStreamTitle(metadataText, title);
    return title;
}

bool metadata::extractStreamTitle(const utf8& metadataText, utf8& title) {
    // Cleared first, so a false result always comes with an empty title, which is what the
    // one-argument form returns.
    title.clear();
    const utf8 open("itle='");
    size_t start = metadataText.find(open);
    if (start == utf8::npos) return false;
    start += open.size();
    // The search for the end starts after the opening quote and needs quote and semicolon
    // together, so "StreamTitle='It's me';" gives "It's me".
    const size_t end = metadataText.find(utf8("';"), start);
    if (end == utf8::npos) return false;
    title = metadataText.substr(start, end - start);
    return true;
}

utf8 metadata::icyTitle(const utf8& title) {
    // 4079 - 15 leaves 4064 bytes for the title.
    const size_t room = maxIcyMetadataText - 13 - 2; // less "StreamTitle='" and "';"
    if (title.size() <= room) return icyOpen + title + icyClose;
    // If a three-byte character starts at byte 4062, byte 4064 is its last; the loop steps back
    // twice and keeps 4062 bytes.
    size_t cut = room;
    // Back to the lead byte of a character that would be split (at most three
    // continuation bytes; anything longer is not UTF-8 anyway).
    for (int k = 0; k < 3 && cut > 0 && (title[cut] & 0xC0) == 0x80; ++k) --cut;
    return icyOpen + title.substr(0, cut) + icyClose;
}

void metadata::icyMetadataBlock(const utf8& text, std::vector<uint8_t>& block) {
    // Points at the caller's text unless it is too long. The replacement is declared outside the
    // branch so that it lives until the copy below.
    const utf8* carried = &text;
    utf8 capped;
    if (text.size() > maxIcyMetadataText) {
        // The length byte cannot describe more; keep the title, cut to fit.
        capped = icyTitle(extractStreamTitle(text));
        carried = &capped;
    }
    const size_t n = carried->size();
    // Adding 16 rather than 15 leaves room for the closing zero: 15 bytes take 1 unit, 16 bytes
    // take 2, and 4079 bytes take 255, the most one byte can hold.
    const size_t units = n == 0 ? 0 : (n + 16) / 16;
    block.assign(16 * units + 1, 0);
    block[0] = static_cast<uint8_t>(units);
    if (n) memcpy(block.data() + 1, carried->data(), n);
}

metadata& metadata::operator=(const metadata& other) {
    if (this != &other) assign(other);
    return *this;
}

void metadata::insert(const utf8& key, std::unique_ptr<metaValue_base> value) {
    m_values.emplace(key, std::move(value));
}

// A null stored under the key looks the same as a missing key, so contains reports false for it as
// well.
const metadata::metaValue_base* metadata::findValue(const utf8& key) const {
    auto i = m_values.find(key);
    return i == m_values.end() ? nullptr : i->second.get();
}

bool metadata::contains(const utf8& key) const { return findValue(key) != nullptr; }

bool metadata::lacksTitle() const { return !contains("TIT2"); }

utf8 metadata::valueText(const utf8& key) const { return valueText(findValue(key)); }

utf8 metadata::valueText(const metaValue_base* value) { return value ? value->text() : utf8(); }

void metadata::erase(const utf8& key) { m_values.erase(key); }

void metadata::clear() { m_values.clear(); }

// The clones are built aside and swapped in at the end, so if cloning raises, this container keeps
// its old values.
void metadata::assign(const metadata& other) {
    std::multimap<utf8, std::unique_ptr<metaValue_base>> copy;
    // The source is already in key order, so the end is the right hint and values sharing a key
    // keep their order.
    for (const auto& v : other.m_values)
        if (v.second) copy.emplace_hint(copy.end(), v.first, v.second->clone());
    m_values.swap(copy);
}

utf8 metadata::valueXml(const utf8& key, const metaValue_base* value) { return value ? value->toXml(key) : utf8(); }

utf8 metadata::valueXmlAs(const utf8& elementName, const metaValue_base* value) {
    return value ? value->toXmlAs(elementName) : utf8();
}

utf8 metadata::songXml() const {
    static const std::pair<const char*, const char*> fields[] = {{"name", "TIT2"},    {"artist", "TPE1"},
                                                                {"album", "TALB"},   {"comment", "COMM"},
                                                                {"genre", "TCON"},   {"year", "TYER"}};
    utf8 xml = metadataOpen + utf8("\t<length>0</length>\n\t<song>\n");
    // A field without a value still adds a line holding just the indent.
    for (const auto& f : fields) xml += indent + valueXmlAs(f.first, findValue(f.second)) + "\n";
    return xml + "\t</song>\n" + metadataClose;
}

utf8 metadata::toXml() const {
    utf8 xml = xmlDeclaration + utf8(metadataOpen);
    // Values that share a key each get their own element; a null value leaves an empty line.
    for (const auto& v : m_values) xml += valueXml(v.first, v.second.get()) + "\n";
    return xml + metadataClose;
}

bool metadata::replayGainFromTXXX(double& gain) const {
    auto range = m_values.equal_range("TXXX");
    for (auto i = range.first; i != range.second; ++i) {
        // Values under this key that hold another type are passed over; the first one with a
        // matching description wins.
        auto user = dynamic_cast<const metaValue<ID3V2::userText_t>*>(i->second.get());
        if (!user) continue;
        const ID3V2::userText_t& t = user->value();
        if (t.description == "replaygain_track_gain" || t.description == "REPLAYGAIN_TRACK_GAIN") {
            // atof reads the leading number and ignores the rest, so "-7.25 dB" gives -7.25.
            gain = atof(t.value.hideAsString());
            return true;
        }
    }
    return false;
}

bool metadata::hasReplayGain() const {
    double ignored = 0;
    return replayGainFromTXXX(ignored);
}

// "a - b - c" with the separator " - " gives "a - b".
utf8 textBeforeLast(const utf8& text, const utf8& separator) {
    size_t at = text.rfind(separator);
    return at == utf8::npos ? text : text.substr(0, at);
}

// "a/b:c" with the separators "/:" gives "c"; a text ending in a separator gives an empty result.
utf8 textAfterLast(const utf8& text, const utf8& separators) {
    size_t at = text.find_last_of(separators);
    return at == utf8::npos ? text : text.substr(at + 1);
}
