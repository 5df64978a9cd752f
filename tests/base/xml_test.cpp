/*
 * Checks the XML parser, the lookup helpers, the tree editing calls and the writer against small
 * documents given as string literals. Documents pass through parse(), and parseError() turns a
 * thrown message into a string, so failures are compared as plain text. Lookups are run from
 * tables of start node, path and expected text. The last tests build a tree by hand, write it, and
 * then check that written trees parse back equal.
 */
#include "base/xml.h"

#include <gtest/gtest.h>

#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

std::unique_ptr<xmlNode> parse(const std::string& doc) { return parseXML(utf8(doc)); }

// Hands back the exception text, or "no error" when the document parses, so an unexpected success
// shows up as a readable mismatch. Only std::runtime_error is caught; another exception type
// leaves the function and fails the test.
std::string parseError(const std::string& doc) {
    try {
        parse(doc);
        return "no error";
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

// Trimming works on the joined text of an element, not on each piece: " x " and " y " around <b/>
// join to " x  y " and become "x  y". CDATA content keeps its blanks, xml:space is inherited by
// children until one says "default", and the no-break space C2 A0 does not count as white space.
TEST(XmlTree, TextsAreTrimmedUnlessPreserved) {
    struct Case {
        const char* doc;
        const char* path;
        const char* text;
    } cases[] = {
        {"<a>  x  </a>", "/a", "x"},
        {"<a xml:space=\"preserve\">  x  </a>", "/a", "  x  "},
        {"<a><![CDATA[  x  ]]></a>", "/a", "  x  "},
        {"<a> x <b/> y </a>", "/a", "x  y"},
        {"<a>\n  <b>1</b>\n  <c>2</c>\n</a>", "/a", ""},
        {"<a xml:space=\"preserve\"><b> k </b></a>", "/a/b", " k "},
        {"<a xml:space=\"preserve\"><b xml:space=\"default\"> k </b></a>", "/a/b", "k"},
        {"<a>\t<b>\xC2\xA0v\xC2\xA0</b></a>", "/a/b", "\xC2\xA0v\xC2\xA0"},
        {"<a>x &amp; &#233;</a>", "/a", "x & \xC3\xA9"},
    };
    for (const auto& c : cases) {
        auto root = parse(c.doc);
        // The fallback "missing" differs from every expected text, so an element with empty text
        // cannot be confused with a path that found nothing.
        EXPECT_EQ(xmlPathText(root.get(), c.path, "missing"), c.text) << c.doc;
    }
}

TEST(XmlTree, AttributesInDocumentOrder) {
    auto root = parse("<r b=\"2\" a=\"x &lt; y\"><c/></r>");
    // The attribute list is indexed below, so a wrong size has to end the test here.
    ASSERT_EQ(root->attributes().size(), 2u);
    EXPECT_EQ(root->attributes()[0].first, "b");
    EXPECT_EQ(xmlAttributeOr(root.get(), "a", "d"), "x < y");
    EXPECT_EQ(xmlAttributeOr(root.get(), "z", "d"), "d");
    int n = 0;
    xmlGetAttribute(root.get(), "b", n);
    EXPECT_EQ(n, 2);
    // FAIL() returns from the test, so the only way to pass is through the handler, which pins the
    // exact wording.
    try {
        xmlAttribute(root.get(), "z");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "attribute z in node r not found.");
    }
}

// A path with a leading slash starts at the root, whichever node is given, and its first step must
// be the root's own name; other paths start below the given node. Empty steps, blank steps and "."
// are skipped, so "song/ . /  /name" equals "song/name". Going above the root, or an empty path,
// finds nothing.
TEST(XmlTree, PathLookups) {
    auto root = parse("<metadata><TENC>enc</TENC><TENC>second</TENC><song><name>n</name><empty/></song>"
                      "<extension><title seq=\"1\">a</title><soon>s</soon><title seq=\"2\">b</title></extension>"
                      "</metadata>");
    const xmlNode* song = xmlFindNode(root.get(), "song");
    ASSERT_NE(song, nullptr);
    struct Case {
        const xmlNode* start;
        const char* path;
        const char* text; // nullptr: nothing found
    } cases[] = {
        {root.get(), "/metadata/TENC", "enc"},
        {song, "/metadata/TENC", "enc"},
        {root.get(), "/other/TENC", nullptr},
        {root.get(), "song/name", "n"},
        {root.get(), "song//name/", "n"},
        {root.get(), "//metadata//song/name", "n"},
        {root.get(), "song/ . /  /name", "n"},
        {song, "../TENC", "enc"},
        {root.get(), "..", nullptr},
        {root.get(), "song/missing", nullptr},
        {root.get(), "", nullptr},
        {song, "empty", ""},
    };
    for (const auto& c : cases) {
        const xmlNode* n = xmlFindNode(c.start, c.path);
        if (!c.text) {
            EXPECT_EQ(n, nullptr) << c.path;
        } else {
            // A null node would be dereferenced on the next line, hence the assertion that ends
            // the test.
            ASSERT_NE(n, nullptr) << c.path;
            EXPECT_EQ(xmlNodeText(n), c.text) << c.path;
        }
    }
    // "/" alone gives the root from anywhere in the tree, while a null start node gives null.
    EXPECT_EQ(xmlFindNode(song, "/"), root.get());
    EXPECT_EQ(xmlFindNode(nullptr, "/"), nullptr);
    // The default stands in for a missing node only; a node that exists with no text yields "".
    EXPECT_EQ(xmlPathText(root.get(), "song/empty", "d"), "");
    EXPECT_EQ(xmlPathText(root.get(), "song/none", "d"), "d");
    EXPECT_EQ(xmlPathText(nullptr, "/metadata", "d"), "d");

    // The list lookup collects each sibling that matches the last step, in document order, and
    // skips over the <soon> between the two titles. The path of the root itself gives an empty
    // list.
    auto titles = xmlFindNodes(root.get(), "/metadata/extension/title");
    ASSERT_EQ(titles.size(), 2u);
    EXPECT_EQ(titles[0]->text(), "a");
    EXPECT_EQ(titles[1]->text(), "b");
    EXPECT_TRUE(xmlFindNodes(root.get(), "/metadata").empty());
    EXPECT_TRUE(xmlFindNodes(root.get(), "/other/extension/title").empty());
    EXPECT_EQ(xmlFindNodes(root.get(), "TENC").size(), 2u);
}

TEST(XmlTree, IntegerHelpers) {
    const char doc[] = "<r><n> 42 </n><t>abc</t></r>trailing bytes not passed";
    // 28 is the length up to and including </r>. The parser has to stop there: one byte more would
    // be text after the document element, which is an error.
    auto root = parseXML(doc, 28);
    EXPECT_EQ(xmlNodeTextAsInt(xmlFindNode(root.get(), "n")), 42);
    EXPECT_EQ(xmlPathAsInt(root.get(), "/r/n", 7), 42);
    // Text that is not a number reads as 0, not as the default 7; the default needs a missing node
    // or a null start.
    EXPECT_EQ(xmlPathAsInt(root.get(), "/r/t", 7), 0);
    EXPECT_EQ(xmlPathAsInt(root.get(), "/r/none", 7), 7);
    EXPECT_EQ(xmlPathAsInt(nullptr, "/r/n", 7), 7);
}

TEST(XmlTree, ParserErrors) {
    EXPECT_EQ(parseError(""), "XML parser error: no element found at line 1");
    EXPECT_EQ(parseError("<a>\n<b>\n</a>"), "XML parser error: mismatched tag at line 3");
    EXPECT_EQ(parseError("<a></a><b/>"), "XML parser error: junk after document element at line 1");
    EXPECT_EQ(parseError("<a>"), "XML parser error: no element found at line 1");
}

// 200000 nested elements would be likely to exhaust the stack if building, freeing or climbing the
// tree used one call per level.
TEST(XmlTree, DeepDocumentIsBuiltAndFreedWithoutRecursion) {
    const int depth = 200000;
    std::string doc;
    // Each level takes 3 bytes for <a> and 4 for </a>, thus 7 per level, with room left for the
    // "x".
    doc.reserve(depth * 7 + 16);
    for (int i = 0; i < depth; ++i) doc += "<a>";
    doc += "x";
    for (int i = 0; i < depth; ++i) doc += "</a>";
    {
        // The inner block frees the complete tree before the second half of the test starts.
        auto root = parse(doc);
        const xmlNode* n = root.get();
        // Counting starts at 1 because the root is itself a level.
        int levels = 1;
        while (n->childrenBegin() != n->childrenEnd()) {
            n = *n->childrenBegin();
            ++levels;
        }
        EXPECT_EQ(levels, depth);
        EXPECT_EQ(n->text(), "x");
        EXPECT_EQ(xmlFindNode(n, "/"), root.get());
    }
    // Unclosed: the partial tree is freed on the error path.
    doc.resize(depth * 3);
    // The text was cut to 3 bytes per level, which leaves exactly the opening tags.
    EXPECT_EQ(parseError(doc), "XML parser error: no element found at line 1");
}

TEST(XmlTree, EntityExpansionIsRejected) {
    std::string doc = "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n<!ENTITY lol \"lollollollollollollollollollol\">\n";
    doc += "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">\n";
    // Each entity refers ten times to the one before, so lol1 stands for 10 copies of lol and lol9
    // for 10 to the power 9. Expanding it would need gigabytes, so parsing has to fail early.
    for (int i = 2; i <= 9; ++i) {
        std::string prev = "&lol" + std::to_string(i - 1) + ";";
        doc += "<!ENTITY lol" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; ++k) doc += prev;
        doc += "\">\n";
    }
    doc += "]>\n<lolz>&lol9;</lolz>";
    std::string error = parseError(doc);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(error.rfind("XML parser error: ", 0), 0u) << error;
    EXPECT_NE(error.find("amplification"), std::string::npos) << error;
}

TEST(XmlTree, EditingAndWriting) {
    xmlNode* root = new xmlNode("r", "t");
    // Owns the root from here on; nodes appended or inserted below it are passed as raw pointers
    // and belong to the tree until they are detached.
    std::unique_ptr<xmlNode> owner(root);
    xmlNode* a = new xmlNode("a", "1");
    xmlAppendChild(root, a);
    xmlAddAttribute(a, {"k", "v"});
    xmlNode* b = new xmlNode("b", "");
    // Inserting at the first position puts b ahead of a, and the returned iterator refers to the
    // new node.
    auto at = xmlInsertChild(root, root->childrenBegin(), b);
    EXPECT_EQ(*at, b);
    xmlAppendChild(b, new xmlNode("c", "3"));
    std::ostringstream out;
    xmlWriteNode(out, root);
    EXPECT_EQ(out.str(), "\n<r>t\n\t<b>\n\t\t<c>3</c>\n\t</b>\n\t<a k=\"v\">1</a>\n</r>\n");

    // Detaching clears the node's parent, returns the position after it and hands b back to the
    // test, which therefore wraps it in its own unique_ptr.
    auto next = xmlDetachChild(root, root->childrenBegin());
    EXPECT_EQ(*next, a);
    EXPECT_EQ(b->parent(), nullptr);
    std::unique_ptr<xmlNode> detached(b);
    // b is no longer a child of root, so the call must refuse and leave it alone; otherwise the
    // unique_ptr would free it a second time.
    EXPECT_FALSE(xmlDeleteChild(root, b));
    EXPECT_TRUE(xmlDeleteChild(root, a));
    EXPECT_EQ(root->childrenBegin(), root->childrenEnd());
}

// The written text parses back into the same tree: markup and white space that a
// parser would change are escaped, and nothing is indented where white space counts.
TEST(XmlTree, WrittenTreesParseBackTheSame) {
    // A parser turns a raw newline, tab or carriage return in an attribute into a space, and a raw
    // carriage return in text into a newline, so these must be written as character references.
    // "]]>" may not stand in text as it is. Blanks from CDATA would be trimmed if written plainly.
    const char* documents[] = {
        "<a x=\"1\" y='&#10;&#9;&#13;'>caf\xC3\xA9<b/>tail</a>",
        "<a t=\"&quot;&lt;&amp;'\">x &amp; y &lt; z &gt; w ]]&gt;</a>",
        "<a>line&#13;end</a>",
        "<a><![CDATA[  raw <b> ]]><c> k </c></a>",
        "<a xml:space=\"preserve\">  x  <b> y </b> z </a>",
        "<a xml:space=\"preserve\"><b xml:space=\"default\"> k <c/> </b></a>",
        "<m><n>1</n><o><![CDATA[]]></o></m>",
    };
    for (const char* doc : documents) {
        auto first = parse(doc);
        std::ostringstream out;
        xmlWriteNode(out, first.get());
        std::unique_ptr<xmlNode> second;
        ASSERT_NO_THROW(second = parse(out.str())) << doc << " wrote " << out.str();
        // Pairs of matching nodes still to be compared, kept on an explicit stack in place of
        // recursion.
        std::vector<std::pair<const xmlNode*, const xmlNode*>> pending{{first.get(), second.get()}};
        while (!pending.empty()) {
            const xmlNode* x = pending.back().first;
            const xmlNode* y = pending.back().second;
            pending.pop_back();
            EXPECT_EQ(x->name(), y->name()) << doc;
            EXPECT_EQ(x->text(), y->text()) << doc << " wrote " << out.str();
            EXPECT_EQ(x->attributes(), y->attributes()) << doc << " wrote " << out.str();
            // The loop below tests only the end of x's children, so unequal counts would carry cy
            // past the end of y's.
            ASSERT_EQ(std::distance(x->childrenBegin(), x->childrenEnd()),
                      std::distance(y->childrenBegin(), y->childrenEnd()))
                << doc;
            for (auto cx = x->childrenBegin(), cy = y->childrenBegin(); cx != x->childrenEnd(); ++cx, ++cy)
                pending.push_back({*cx, *cy});
        }
    }
}

} // namespace
