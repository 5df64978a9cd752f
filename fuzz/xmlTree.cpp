// Fuzz target: the XML tree, as the metadata a source sends and the directory's
// answers reach it. The input is a document. A document that parses is written out
// and parsed again, and the second tree must equal the first: the same names,
// attributes, texts and children. The path lookups run over the tree too. Names
// beyond ASCII are left out of the round trip: expat takes some letters as name
// characters in one encoding and not in another (U+00BA in ISO-8859-1, not in
// UTF-8), and the writer writes UTF-8.
#include "base/xml.h"
#include "fuzz/support/check.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using fuzzsupport::check;

// Iterative: the depth of a document is not bounded.
bool sameTree(const xmlNode* a, const xmlNode* b) {
    std::vector<std::pair<const xmlNode*, const xmlNode*>> pending{{a, b}};
    while (!pending.empty()) {
        const xmlNode* x = pending.back().first;
        const xmlNode* y = pending.back().second;
        pending.pop_back();
        if (x->name() != y->name() || x->attributes() != y->attributes() || x->text() != y->text()) return false;
        auto cx = x->childrenBegin();
        auto cy = y->childrenBegin();
        for (; cx != x->childrenEnd() && cy != y->childrenEnd(); ++cx, ++cy) pending.push_back({*cx, *cy});
        if (cx != x->childrenEnd() || cy != y->childrenEnd()) return false;
    }
    return true;
}

bool asciiNames(const xmlNode* root) {
    std::vector<const xmlNode*> pending{root};
    auto ascii = [](const utf8& name) {
        for (unsigned char c : name)
            if (c >= 0x80) return false;
        return true;
    };
    while (!pending.empty()) {
        const xmlNode* n = pending.back();
        pending.pop_back();
        if (!ascii(n->name())) return false;
        for (const auto& a : n->attributes())
            if (!ascii(a.first)) return false;
        for (auto c = n->childrenBegin(); c != n->childrenEnd(); ++c) pending.push_back(*c);
    }
    return true;
}

void lookups(const xmlNode* root) {
    std::string path = "/" + root->name().toStdString();
    const xmlNode* node = root;
    for (int depth = 0; depth < 8 && node->childrenBegin() != node->childrenEnd(); ++depth) {
        node = *node->childrenBegin();
        path += "/" + node->name().toStdString();
    }
    const xmlNode* found = xmlFindNode(root, path);
    check(found != nullptr, "a path of first children found nothing");
    xmlFindNodes(root, path);
    xmlPathText(root, path + "/..", "");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<xmlNode> tree;
    try {
        tree = parseXML(reinterpret_cast<const char*>(data), static_cast<int>(size));
    } catch (const std::runtime_error&) {
        return 0;
    }
    lookups(tree.get());
    if (!asciiNames(tree.get())) return 0;
    std::ostringstream written;
    xmlWriteNode(written, tree.get());
    const std::string text = written.str();
    std::unique_ptr<xmlNode> again;
    try {
        again = parseXML(text.data(), static_cast<int>(text.size()));
    } catch (const std::runtime_error& e) {
        fprintf(stderr, "the written tree does not parse: %s\n%s\n", e.what(), text.c_str());
        abort();
    }
    if (!sameTree(tree.get(), again.get())) {
        fprintf(stderr, "the tree read back differs:\n%s\n", text.c_str());
        abort();
    }
    return 0;
}
