// Title and metadata conversion between the three forms a stream keeps: the ICY title
// "StreamTitle='...';", the Peltonic 0x3901 document (metadata/song/artist, album,
// name) and the 0x3902 document (metadata/<ID3v2 frame id>). The static conversions
// are pure and may run on any thread; a metadata container belongs to one owner.
#pragma once

#include "base/utf8.h"
#include "streams/id3v2.h"

#include <map>
#include <memory>
#include <vector>

class metadata {
public:
    // A polymorphic ID3v2 value owned by the container.
    class metaValue_base {
    public:
        virtual ~metaValue_base() {}
        virtual std::unique_ptr<metaValue_base> clone() const = 0;
        // The value as an element named by its key, or by a given element name.
        virtual utf8 toXml(const utf8& key) const = 0;
        virtual utf8 toXmlAs(const utf8& elementName) const = 0;
        virtual utf8 text() const = 0;
    };

    template <typename T>
    class metaValue : public metaValue_base {
    public:
        explicit metaValue(const T& value) : m_value(value) {}
        const T& value() const { return m_value; }
        std::unique_ptr<metaValue_base> clone() const override { return std::make_unique<metaValue<T>>(m_value); }
        utf8 toXml(const utf8& key) const override { return ID3V2::toXML(key, m_value); }
        utf8 toXmlAs(const utf8& elementName) const override { return ID3V2::toXML(elementName, m_value); }
        utf8 text() const override { return ID3V2::asString(m_value); }

    private:
        T m_value;
    };

    // The largest ICY metadata text that the block's one-byte length (in 16-byte
    // units, with at least one terminating zero) can carry.
    static constexpr size_t maxIcyMetadataText = 4079;

    // Conversions that read a document raise "XML parser error: ..." for input that is
    // not well-formed XML; missing and empty elements both count as absent.
    static utf8 convert3901To3902(const utf8& xml3901);
    static utf8 convert3902To3901(const utf8& xml3902);
    static utf8 icyTitleFrom3901(const utf8& xml3901); // artist - album - name
    static utf8 icyTitleFrom3902(const utf8& xml3902); // TPE1 - TIT2
    static utf8 titleFrom3902(const utf8& xml3902);    // plain TPE1 - TIT2
    static utf8 tencFrom3902(const utf8& xml3902);
    static utf8 soonFrom3902(const utf8& xml3902);
    // Texts of the extension's title elements whose seq is above 1, in order.
    static std::vector<utf8> nextTitlesFrom3902(const utf8& xml3902);

    // A file name matched against a filenameMetadata pattern. Never raises: a bad
    // pattern or a mismatch is logged and the bare file name (no folders, drive or
    // extension) becomes the title.
    static utf8 filenameTo3901(const utf8& name, const utf8& pattern);
    static utf8 filenameTo3902(const utf8& name, const utf8& pattern);

    // A plain title (admin and relay title updates) as both documents: the whole
    // trimmed title becomes the song name. Text that is not UTF-8 is read as Latin-1.
    // Never raises; a blank title gives documents without a name.
    static utf8 plainTitleTo3901(const utf8& title);
    static utf8 plainTitleTo3902(const utf8& title);

    // "StreamTitle='" + title + "';", the title cut on a UTF-8 character boundary so
    // that the whole text stays within maxIcyMetadataText bytes.
    static utf8 icyTitle(const utf8& title);
    // The plain title of an ICY metadata text: what lies between the first "itle='"
    // and the first "';" after it; empty when either is missing.
    static utf8 extractStreamTitle(const utf8& metadataText);
    // The same, false when either marker is missing (an empty title is found).
    static bool extractStreamTitle(const utf8& metadataText, utf8& title);
    // The ICY metadata block of a text, into block: the length byte L (16-byte units),
    // the text and zero bytes up to 16 * L + 1 bytes, so at least one zero follows
    // the text; the single byte 0 for an empty text. A text beyond
    // maxIcyMetadataText keeps its title, cut to fit (icyTitle).
    static void icyMetadataBlock(const utf8& text, std::vector<uint8_t>& block);

    metadata() {}
    metadata(const metadata& other) { assign(other); }
    metadata& operator=(const metadata& other);

    // Takes the value over; several values may share a key, in insertion order.
    void insert(const utf8& key, std::unique_ptr<metaValue_base> value);
    const metaValue_base* findValue(const utf8& key) const; // the first, or null
    bool contains(const utf8& key) const;
    bool lacksTitle() const;
    utf8 valueText(const utf8& key) const;
    static utf8 valueText(const metaValue_base* value);
    void erase(const utf8& key);
    void clear();
    // Clones of the other container's non-null values, in its order.
    void assign(const metadata& other);

    static utf8 valueXml(const utf8& key, const metaValue_base* value);
    static utf8 valueXmlAs(const utf8& elementName, const metaValue_base* value);
    // A flat 0x3901-style song document of the first title, artist, album, comment,
    // genre and year values.
    utf8 songXml() const;
    // Every value as an element under a metadata root, in key order.
    utf8 toXml() const;
    // The track gain of a TXXX user text "replaygain_track_gain" (or all upper case);
    // the out-parameter is left alone when there is none.
    bool replayGainFromTXXX(double& gain) const;
    bool hasReplayGain() const;

private:
    std::multimap<utf8, std::unique_ptr<metaValue_base>> m_values;
};

// The bytes before the last occurrence of the whole separator (all of them when it
// does not occur).
utf8 textBeforeLast(const utf8& text, const utf8& separator);
// The bytes after the last byte that is any of the separator bytes (all of them when
// none occurs).
utf8 textAfterLast(const utf8& text, const utf8& separators);
