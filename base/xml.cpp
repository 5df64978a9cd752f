/*
 * Builds a tree of xmlNode objects from an XML document with expat, finds nodes and attributes in
 * it, edits it and writes it back as text. During parseXML the handlers work on the builder's
 * current node, which moves down at a start tag and back up at an end tag. A node owns its
 * children through raw pointers and a child points back to its parent, so the edit functions
 * change both directions together. The preserve-space flag set while parsing decides whether text
 * is trimmed and later how it is written.
 */
#include "base/xml.h"

#include "base/unicode.h"

#include <expat.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

xmlNode::xmlNode(const utf8& name, const utf8& text) : m_name(name), m_text(text) {}

// Deletes the subtree but does not unlink this node from a parent. An attached node has to be
// detached first or go through xmlDeleteChild, or the parent would delete it again.
xmlNode::~xmlNode() {
    // An explicit work list instead of recursion: a hostile document may nest
    // hundreds of thousands of levels.
    std::vector<xmlNode*> pending;
    pending.swap(m_children);
    while (!pending.empty()) {
        xmlNode* n = pending.back();
        pending.pop_back();
        pending.insert(pending.end(), n->m_children.begin(), n->m_children.end());
        // The children of n are already in pending. With its list cleared, n's own destructor
        // finds nothing, so no node is deleted twice and the calls do not nest deeper.
        n->m_children.clear();
        delete n;
    }
}

// The expat handlers. The parser's user data is the parse state: the current node,
// and whether a handler ran out of memory (exceptions must not cross expat's C frames).
class xmlTreeBuilder {
public:
    // The innermost open element; null before the first start tag, and still the root after the
    // root's end tag, which is where parseXML picks the tree up.
    xmlNode* current = nullptr;
    bool outOfMemory = false;

    // The handler argument is the parser itself, as parseXML requests, so handlers can call parser
    // functions and still reach the builder through the user data.
    static xmlTreeBuilder& of(void* arg) {
        return *static_cast<xmlTreeBuilder*>(XML_GetUserData(static_cast<XML_Parser>(arg)));
    }

    template <typename F>
    static void guarded(void* arg, F step) {
        xmlTreeBuilder& b = of(arg);
        try {
            step(b);
        } catch (const std::bad_alloc&) {
            b.outOfMemory = true;
            // XML_FALSE makes the stop final, and XML_Parse then reports an error.
            XML_StopParser(static_cast<XML_Parser>(arg), XML_FALSE);
        }
    }

    static void XMLCALL startElement(void* arg, const XML_Char* name, const XML_Char** atts) {
        guarded(arg, [&](xmlTreeBuilder& b) {
            std::unique_ptr<xmlNode> node(new xmlNode(name, ""));
            if (b.current) {
                node->m_preserveSpace = b.current->m_preserveSpace;
                // The link's allocation happens while the unique_ptr still owns the node. The
                // append then has room and cannot throw, and release() leaves the parent as the
                // owner.
                b.current->m_children.reserve(b.current->m_children.size() + 1);
                xmlAppendChild(b.current, node.get());
            }
            xmlNode* n = node.release();
            // Set before the attributes are copied: if that runs out of memory, parseXML can still
            // reach and free the node, even a root that no parent holds.
            b.current = n;
            // Names and values are counted separately, so two attributes give 4 and i takes 0 and
            // 2. Attributes defaulted by a DTD are not counted and do not enter the tree.
            int count = XML_GetSpecifiedAttributeCount(static_cast<XML_Parser>(arg));
            for (int i = 0; i + 1 < count; i += 2) {
                xmlAddAttribute(n, {utf8(atts[i]), utf8(atts[i + 1])});
                // Overrides the state inherited from the parent: "preserve" turns it on, another
                // value such as "default" turns it off.
                if (strcmp(atts[i], "xml:space") == 0) n->m_preserveSpace = strcmp(atts[i + 1], "preserve") == 0;
            }
        });
    }

    static void XMLCALL endElement(void* arg, const XML_Char*) {
        guarded(arg, [](xmlTreeBuilder& b) {
            xmlNode* n = b.current;
            if (!n) return;
            // Trimming waits for the end tag because text arrives in pieces, also around children:
            // "<a> x <b/> y </a>" collects " x  y " and keeps "x  y".
            if (!n->m_preserveSpace) n->m_text = stripWhitespace(n->m_text);
            if (n->m_parent) b.current = n->m_parent;
        });
    }

    static void XMLCALL characterData(void* arg, const XML_Char* s, int len) {
        guarded(arg, [&](xmlTreeBuilder& b) {
            if (b.current)
                b.current->m_text.append(reinterpret_cast<const unsigned char*>(s), static_cast<size_t>(len));
        });
    }

    // The flag covers the whole element, including its text outside the section, and children that
    // start later inherit it.
    static void XMLCALL startCdata(void* arg) {
        guarded(arg, [](xmlTreeBuilder& b) {
            if (b.current) b.current->m_preserveSpace = true;
        });
    }
};

namespace {

// Owns the expat parser for the length of one parse.
struct parserHolder {
    XML_Parser parser;
    parserHolder() : parser(XML_ParserCreate(nullptr)) {
        if (!parser) throw std::bad_alloc();
    }
    ~parserHolder() { XML_ParserFree(parser); }
};

} // namespace

std::unique_ptr<xmlNode> parseXML(const unsigned char* data, int length) {
    parserHolder holder;
    XML_Parser parser = holder.parser;
    xmlTreeBuilder builder;
    XML_UseParserAsHandlerArg(parser);
    XML_SetElementHandler(parser, xmlTreeBuilder::startElement, xmlTreeBuilder::endElement);
    XML_SetCharacterDataHandler(parser, xmlTreeBuilder::characterData);
    XML_SetUserData(parser, &builder);
    XML_SetStartCdataSectionHandler(parser, xmlTreeBuilder::startCdata);

    // The document is passed in one piece, so the last argument marks it as final. A negative
    // length counts as 0, and an empty document ends in the error branch.
    XML_Status status = XML_Parse(parser, reinterpret_cast<const char*>(data), length < 0 ? 0 : length, 1);
    // After an error current may lie deep in the tree, so the loop climbs to the root. It calls
    // release() before reset() because a node with a parent is owned by that parent.
    std::unique_ptr<xmlNode> root(builder.current);
    while (root && root->parent()) root.reset(root.release()->parent());
    // Tested before the status, since a stop for lack of memory also shows up there as a parser
    // error.
    if (builder.outOfMemory) throw std::bad_alloc();
    if (status != XML_STATUS_OK) {
        root.reset();
        throwRuntimeError(std::string("XML parser error: ") + XML_ErrorString(XML_GetErrorCode(parser)) +
                          " at line " + tos(static_cast<unsigned long>(XML_GetCurrentLineNumber(parser))));
    }
    return root;
}

std::unique_ptr<xmlNode> parseXML(const char* data, int length) {
    return parseXML(reinterpret_cast<const unsigned char*>(data), length);
}

// XML_Parse takes an int length, so larger sizes are refused before the cast could change them.
std::unique_ptr<xmlNode> parseXML(const byteString& document) {
    if (document.size() > static_cast<size_t>(INT_MAX)) throwRuntimeError("XML parser error: document too large");
    return parseXML(document.data(), static_cast<int>(document.size()));
}

// The cast selects the byteString overload; without it this function would call itself.
std::unique_ptr<xmlNode> parseXML(const utf8& document) { return parseXML(static_cast<const byteString&>(document)); }

namespace {

// Climbs to the root for an absolute path; returns false when the root's name does
// not match the first component (which is then consumed).
bool startWalk(const xmlNode*& node, const std::string& path, std::vector<std::string>& parts, size_t& first) {
    // first tells walk where to begin: with a root named "rss", "/rss/channel" leaves 1 and a
    // relative path leaves 0. "/" has no parts and stays on the root.
    first = 0;
    if (path[0] != '/') return true;
    while (node->parent()) node = node->parent();
    if (!parts.empty()) {
        if (node->name().toStdString() != parts[0]) return false;
        first = 1;
    }
    return true;
}

// Follows the parts from first up to, but not including, end. It takes the first child with a
// matching name and never goes back: if only the second of two "a" nodes holds a "b", "a/b" gives
// null. A ".." above the root gives null too.
const xmlNode* walk(const xmlNode* node, const std::vector<std::string>& parts, size_t first, size_t end) {
    for (size_t i = first; i < end && node; ++i) {
        std::string part = stripWhitespace(parts[i]);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            node = node->parent();
            continue;
        }
        const xmlNode* found = nullptr;
        for (auto c = node->childrenBegin(); c != node->childrenEnd(); ++c) {
            if ((*c)->name().toStdString() == part) {
                found = *c;
                break;
            }
        }
        node = found;
    }
    return node;
}

} // namespace

const xmlNode* xmlFindNode(const xmlNode* start, const std::string& path) {
    if (!start || path.empty()) return nullptr;
    std::vector<std::string> parts = tokenize(path, '/');
    size_t first;
    if (!startWalk(start, path, parts, first)) return nullptr;
    return walk(start, parts, first, parts.size());
}

// Walks to the parent named by the leading parts, then collects its children that bear the last
// name, in list order. The last part is matched literally, and an absolute path naming just the
// root gives an empty list, whereas xmlFindNode returns the root.
std::vector<const xmlNode*> xmlFindNodes(const xmlNode* start, const std::string& path) {
    std::vector<const xmlNode*> result;
    if (!start || path.empty()) return result;
    std::vector<std::string> parts = tokenize(path, '/');
    size_t first;
    // The size test also covers a path without parts, for which parts.back() would be undefined.
    if (!startWalk(start, path, parts, first) || first >= parts.size()) return result;
    const std::string& last = parts.back();
    const xmlNode* node = walk(start, parts, first, parts.size() - 1);
    if (!node || last.empty()) return result;
    for (auto c = node->childrenBegin(); c != node->childrenEnd(); ++c)
        if ((*c)->name().toStdString() == last) result.push_back(*c);
    return result;
}

utf8 xmlNodeText(const xmlNode* node) { return node->text(); }

// The default is for a path that leads nowhere or a null root; a node found without text gives an
// empty result.
utf8 xmlPathText(const xmlNode* root, const std::string& path, const utf8& defaultText) {
    const xmlNode* n = xmlFindNode(root, path);
    return n ? n->text() : defaultText;
}

int xmlNodeTextAsInt(const xmlNode* node) { return parseInt(node->text()); }

int xmlPathAsInt(const xmlNode* node, const std::string& path, int defaultValue) {
    const xmlNode* n = xmlFindNode(node, path);
    return n ? xmlNodeTextAsInt(n) : defaultValue;
}

// Compares names byte for byte; of several attributes with the same name the first is found.
xmlNode::attributeList::const_iterator xmlFindAttribute(const xmlNode* node, const utf8& name) {
    const auto& list = node->attributes();
    for (auto i = list.begin(); i != list.end(); ++i)
        if (i->first == name) return i;
    return list.end();
}

xmlNode::attributeList::iterator xmlFindAttribute(xmlNode* node, const utf8& name) {
    auto& list = node->attributes();
    for (auto i = list.begin(); i != list.end(); ++i)
        if (i->first == name) return i;
    return list.end();
}

utf8 xmlAttributeOr(const xmlNode* node, const utf8& name, const utf8& defaultText) {
    auto i = xmlFindAttribute(node, name);
    return i == node->attributes().end() ? defaultText : i->second;
}

utf8 xmlAttribute(const xmlNode* node, const utf8& name) {
    auto i = xmlFindAttribute(node, name);
    if (i == node->attributes().end())
        throwRuntimeError("attribute " + name + " in node " + node->name() + " not found.");
    return i->second;
}

void xmlGetAttribute(const xmlNode* node, const utf8& name, utf8& out) { out = xmlAttribute(node, name); }

// A missing attribute raises before out is assigned, so out keeps its value; text that is no
// number gives 0.
void xmlGetAttribute(const xmlNode* node, const utf8& name, double& out) {
    out = atof(xmlAttribute(node, name).hideAsString());
}

void xmlGetAttribute(const xmlNode* node, const utf8& name, int& out) {
    out = atoi(xmlAttribute(node, name).hideAsString());
}

// Does not look for an existing name, so a duplicate goes to the back and lookups still find the
// earlier one. Adding xml:space here leaves the node's preserve-space flag as it was.
void xmlAddAttribute(xmlNode* node, const xmlNode::attribute& attribute) { node->attributes().push_back(attribute); }

// The parent takes ownership, so child must come from new and sit in no other list.
void xmlAppendChild(xmlNode* parent, xmlNode* child) {
    child->m_parent = parent;
    parent->m_children.push_back(child);
}

xmlNode::childList::iterator xmlInsertChild(xmlNode* parent, xmlNode::childList::const_iterator position,
                                            xmlNode* child) {
    child->m_parent = parent;
    return parent->m_children.insert(position, child);
}

// Ownership passes to the caller, who must read the pointer from position beforehand, because the
// result is the following child. position must not be the end.
xmlNode::childList::iterator xmlDetachChild(xmlNode* parent, xmlNode::childList::const_iterator position) {
    (*position)->m_parent = nullptr;
    return parent->m_children.erase(position);
}

// Searches direct children alone; when child is not among them it is not deleted.
bool xmlDeleteChild(xmlNode* parent, xmlNode* child) {
    for (auto i = parent->m_children.begin(); i != parent->m_children.end(); ++i) {
        if (*i == child) {
            xmlDeleteChild(parent, i);
            return true;
        }
    }
    return false;
}

xmlNode::childList::iterator xmlDeleteChild(xmlNode* parent, xmlNode::childList::const_iterator position) {
    // Read first, because the erase invalidates position.
    xmlNode* child = *position;
    auto next = parent->m_children.erase(position);
    delete child;
    return next;
}

namespace {
void put(std::ostream& out, const utf8& text) {
    out.write(reinterpret_cast<const char*>(text.data()), static_cast<std::streamsize>(text.size()));
}

// The markup characters as entities, and the white space that a parser would not
// give back as it is as character references: a CR in text comes back as LF, and
// tab, LF and CR in an attribute value come back as blanks.
utf8 escapedForWriting(const utf8& text, bool attributeValue) {
    utf8 out;
    // escapeXML has to run first; otherwise the "&" of the references added here would be escaped
    // again.
    for (unsigned char c : uniString::escapeXML(text)) {
        if (c == '\r')
            out += "&#13;";
        else if (attributeValue && c == '\n')
            out += "&#10;";
        else if (attributeValue && c == '\t')
            out += "&#9;";
        else
            out.push_back(c);
    }
    return out;
}

const char spaceAttribute[] = "xml:space";
} // namespace

std::ostream& xmlWriteNode(std::ostream& out, const xmlNode* node) {
    // Iterative for the same reason as the destructor: depth is not bounded.
    // Inside an element whose white space a parser keeps (xml:space="preserve", or
    // the text of a CDATA section) no indentation is written, and a node that kept
    // its white space only through a CDATA section gets an empty one, so that the
    // text parses back as it is.
    struct frame {
        const xmlNode* node;
        size_t depth;
        bool closing;
        bool preserved; // opening: the parent keeps white space; closing: the node does
    };
    std::vector<frame> stack{{node, 0, false, false}};
    while (!stack.empty()) {
        frame f = stack.back();
        stack.pop_back();
        const xmlNode* n = f.node;
        bool hasChildren = n->childrenBegin() != n->childrenEnd();
        if (f.closing) {
            if (hasChildren && !f.preserved) out << "\n" << std::string(f.depth, '\t');
            out << "</";
            put(out, n->name());
            out << ">";
            continue;
        }
        // The line break and tabs fall into the parent's text, where parsing trims them at the
        // ends. A node a with a child b holding x is written as "\n<a>\n\t<b>x</b>\n</a>\n".
        if (!f.preserved) out << "\n" << std::string(f.depth, '\t');
        out << "<";
        put(out, n->name());
        bool preserved = f.preserved;
        for (const auto& a : n->attributes()) {
            if (a.first == spaceAttribute) preserved = a.second == "preserve";
            out << " ";
            put(out, a.first);
            out << "=\"";
            put(out, escapedForWriting(a.second, true));
            out << "\"";
        }
        out << ">";
        // Parsing this empty section runs startCdata, which sets the flag again.
        if (n->preserveSpace() && !preserved) out << "<![CDATA[]]>";
        preserved = preserved || n->preserveSpace();
        put(out, escapedForWriting(n->text(), false));
        // Pushed before the children, so the end tag comes off the stack after them.
        stack.push_back({n, f.depth, true, preserved});
        // The stack returns the latest entry first, so children A and B are pushed as B, A to be
        // written as A, B.
        for (auto c = n->childrenEnd(); c != n->childrenBegin();) {
            --c;
            stack.push_back({*c, f.depth + 1, false, preserved});
        }
    }
    return out << "\n";
}
