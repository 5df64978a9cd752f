// A small read-mostly XML document tree over expat: parseXML turns a whole document
// in memory into xmlNode records, which callers search by slash-separated path.
// The caller owns the root it gets; a tree is not locked, but separate trees may be
// parsed and read on any threads at the same time.
#pragma once

#include "base/utf8.h"

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

class xmlNode {
public:
    typedef std::pair<utf8, utf8> attribute;
    typedef std::vector<attribute> attributeList;
    typedef std::vector<xmlNode*> childList;

    xmlNode(const utf8& name, const utf8& text);
    // Frees the whole subtree without recursing per level, so any depth is safe.
    ~xmlNode();
    xmlNode(const xmlNode&) = delete;
    xmlNode& operator=(const xmlNode&) = delete;

    const utf8& name() const { return m_name; }
    const attributeList& attributes() const { return m_attributes; }
    attributeList& attributes() { return m_attributes; }
    const utf8& text() const { return m_text; }
    xmlNode* parent() const { return m_parent; }
    bool preserveSpace() const { return m_preserveSpace; }
    childList::const_iterator childrenBegin() const { return m_children.begin(); }
    childList::const_iterator childrenEnd() const { return m_children.end(); }

private:
    friend class xmlTreeBuilder;
    friend void xmlAppendChild(xmlNode* parent, xmlNode* child);
    friend childList::iterator xmlInsertChild(xmlNode* parent, childList::const_iterator position, xmlNode* child);
    friend childList::iterator xmlDetachChild(xmlNode* parent, childList::const_iterator position);
    friend bool xmlDeleteChild(xmlNode* parent, xmlNode* child);
    friend childList::iterator xmlDeleteChild(xmlNode* parent, childList::const_iterator position);

    utf8 m_name;
    attributeList m_attributes;
    utf8 m_text;
    xmlNode* m_parent = nullptr;
    childList m_children;
    bool m_preserveSpace = false;
};

// Parses a whole document. Texts arrive as UTF-8 whatever the document's encoding;
// they are trimmed at each end tag unless xml:space="preserve" or a CDATA section
// asks to keep them. A rejected document raises a runtime error
// "XML parser error: <expat's text> at line <n>" and leaves no tree behind.
std::unique_ptr<xmlNode> parseXML(const unsigned char* data, int length);
std::unique_ptr<xmlNode> parseXML(const char* data, int length);
std::unique_ptr<xmlNode> parseXML(const byteString& document);
std::unique_ptr<xmlNode> parseXML(const utf8& document);

// Paths: components split at "/", blanks trimmed, "." ignored, ".." for the parent;
// a leading "/" starts at the root and must name it. Null when nothing matches.
const xmlNode* xmlFindNode(const xmlNode* start, const std::string& path);
// Every child named by the last component, of the node the other components name.
std::vector<const xmlNode*> xmlFindNodes(const xmlNode* start, const std::string& path);
utf8 xmlNodeText(const xmlNode* node);
// The found node's text (possibly empty), or the default when nothing is found.
utf8 xmlPathText(const xmlNode* root, const std::string& path, const utf8& defaultText);
int xmlNodeTextAsInt(const xmlNode* node);
int xmlPathAsInt(const xmlNode* node, const std::string& path, int defaultValue);

xmlNode::attributeList::const_iterator xmlFindAttribute(const xmlNode* node, const utf8& name);
xmlNode::attributeList::iterator xmlFindAttribute(xmlNode* node, const utf8& name);
utf8 xmlAttributeOr(const xmlNode* node, const utf8& name, const utf8& defaultText);
// Raises "attribute <name> in node <node name> not found." when it is missing.
utf8 xmlAttribute(const xmlNode* node, const utf8& name);
void xmlGetAttribute(const xmlNode* node, const utf8& name, utf8& out);
void xmlGetAttribute(const xmlNode* node, const utf8& name, double& out);
void xmlGetAttribute(const xmlNode* node, const utf8& name, int& out);

// Editing. A node owns its children; the tree takes over every child it is given.
void xmlAddAttribute(xmlNode* node, const xmlNode::attribute& attribute);
void xmlAppendChild(xmlNode* parent, xmlNode* child);
xmlNode::childList::iterator xmlInsertChild(xmlNode* parent, xmlNode::childList::const_iterator position,
                                            xmlNode* child);
// Unlinks the child without destroying it; the caller owns it afterwards.
xmlNode::childList::iterator xmlDetachChild(xmlNode* parent, xmlNode::childList::const_iterator position);
bool xmlDeleteChild(xmlNode* parent, xmlNode* child);
xmlNode::childList::iterator xmlDeleteChild(xmlNode* parent, xmlNode::childList::const_iterator position);

// Writes the subtree as tab-indented text that parses back into the same tree:
// names as they are, texts and attribute values escaped, no indentation where white
// space is kept.
std::ostream& xmlWriteNode(std::ostream& out, const xmlNode* node);
