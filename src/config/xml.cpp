/*
 * Wraps tinyxml2 for the configuration model: it reads a size-bounded file into text, parses it,
 * finds section elements under the root, walks same-named elements with the XmlElement cursor, and
 * writes a document back out. XmlElement keeps a non-owning pointer to its current element, and
 * element_ serves as the sibling filter for next(). Loading runs xml_load_file, then
 * read_regular_file, xml_parse and parsed_or_null. Saving runs xml_document_text and then
 * xml_text_save. Failed look-ups throw ConfigError, while failed loads return null with a message.
 */
#include "config/xml.h"

#include <cctype>
#include <cstdio>
#include <string>

#include "runtime/file_read.h"
#include "runtime/utf8.h"

// The bytes are cast to unsigned char before tolower, because a negative char is outside tolower's
// domain. "TRUE" equals "true"; "true " differs on size alone.
bool xml_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// section_ is declared before element_, so it copies `section` before element_ moves from it.
// Swapping the declarations would leave section_ empty.
XmlElement::XmlElement(tinyxml2::XMLElement* section_element, std::string section)
    : current_(section_element), section_(section), element_(std::move(section)) {}

// The cursor is empty when parent is null or has no child of that name.
XmlElement::XmlElement(tinyxml2::XMLElement* parent, std::string section, std::string element)
    : section_(std::move(section)), element_(std::move(element)) {
    if (parent != nullptr) current_ = parent->FirstChildElement(element_.c_str());
}

// section_select runs first in declaration order, so it sees `section` before the move, and its
// throw aborts construction.
XmlElement::XmlElement(tinyxml2::XMLDocument& document, std::string section)
    : current_(section_select(document, section)),
      section_(section),
      element_(std::move(section)) {}

// For the section constructors element_ is the section name, so next() steps to the root's
// following section element of the same name.
void XmlElement::next() {
    if (current_ != nullptr) current_ = current_->NextSiblingElement(element_.c_str());
}

tinyxml2::XMLElement* XmlElement::child(std::string_view name) const {
    if (current_ == nullptr) return nullptr;
    // tinyxml2 wants a NUL-terminated name.
    std::string n(name);
    return current_->FirstChildElement(n.c_str());
}

// A missing child and an empty child both give "", so callers cannot tell them apart.
std::string XmlElement::string_read(std::string_view name) const {
    const tinyxml2::XMLElement* c = child(name);
    if (c == nullptr) return {};
    const char* t = c->GetText();
    return t != nullptr ? std::string(t) : std::string();
}

bool XmlElement::has_child(std::string_view name) const {
    return child(name) != nullptr;
}

bool XmlElement::check_active(std::string_view name) const {
    const tinyxml2::XMLElement* c = child(name);
    // A missing child is an error, not an inactive entry.
    if (c == nullptr) throw ConfigError();
    const char* a = c->Attribute("active");
    if (a == nullptr || xml_iequals(a, "true")) return true;
    if (xml_iequals(a, "false")) return false;
    throw ConfigError();
}

// Only direct children of the root are searched, and the first match wins.
tinyxml2::XMLElement* section_select(tinyxml2::XMLDocument& document, std::string_view name) {
    tinyxml2::XMLElement* root = document.RootElement();
    if (root == nullptr) throw ConfigError();
    std::string n(name);
    tinyxml2::XMLElement* e = root->FirstChildElement(n.c_str());
    if (e == nullptr) throw ConfigError();
    return e;
}

namespace {

std::unique_ptr<tinyxml2::XMLDocument> parsed_or_null(std::unique_ptr<tinyxml2::XMLDocument> doc,
                                                      tinyxml2::XMLError rc, std::string& error) {
    // A successful parse without a root element still fails, with the message "no root element".
    if (rc == tinyxml2::XML_SUCCESS && doc->RootElement() != nullptr) return doc;
    const char* msg = doc->ErrorStr();
    error = (rc != tinyxml2::XML_SUCCESS && msg != nullptr) ? msg : "no root element";
    return nullptr;
}

}  // namespace

std::unique_ptr<tinyxml2::XMLDocument> xml_load_file(const std::string& path, std::string& error) {
    // The interface's Load takes any file name: a FIFO or a device there
    // must not hold the page's thread (and the document lock) for good.
    std::string text;
    // Files over XML_FILE_MAX bytes are refused before any parsing.
    const FileReadStatus read = read_regular_file(path, XML_FILE_MAX, text);
    if (!read.ok()) {
        error = read.problem();
        return nullptr;
    }
    return xml_parse(text, error);
}

std::unique_ptr<tinyxml2::XMLDocument> xml_parse(std::string_view text, std::string& error) {
    auto doc = std::make_unique<tinyxml2::XMLDocument>();
    // The explicit length lets `text` come without a terminating NUL.
    tinyxml2::XMLError rc = doc->Parse(text.data(), text.size());
    return parsed_or_null(std::move(doc), rc, error);
}

bool xml_text_valid(std::string_view text) {
    while (!text.empty()) {
        uint32_t c = 0;
        // utf8_sequence gives 0 for a malformed sequence and otherwise the byte count of one
        // character. For example "a\tb" passes but "\x01" fails.
        const std::size_t length = utf8_sequence(text, &c);
        if (length == 0) return false;
        // The characters of XML 1.0: no control character but tab, line
        // feed and carriage return, and not U+FFFE or U+FFFF.
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0xfffe || c == 0xffff)
            return false;
        text.remove_prefix(length);
    }
    return true;
}

namespace {

// The library's printer with every carriage return written as a reference.
// A raw CR can stand only in text and attribute values here: what the
// parser read has its line ends made line feeds already.
class CrReferencePrinter : public tinyxml2::XMLPrinter {
  public:
    using tinyxml2::XMLPrinter::XMLPrinter;

  protected:
    // Splits the data at each CR: "a\rb" is written as "a", "&#13;", "b".
    void Write(const char* data, size_t size) override {
        std::size_t start = 0;
        for (std::size_t i = 0; i < size; ++i) {
            if (data[i] != '\r') continue;
            tinyxml2::XMLPrinter::Write(data + start, i - start);
            tinyxml2::XMLPrinter::Write(CR_REFERENCE, sizeof CR_REFERENCE - 1);
            start = i + 1;
        }
        tinyxml2::XMLPrinter::Write(data + start, size - start);
    }
    // Single characters get the same CR handling as Write.
    void Putc(char ch) override {
        if (ch == '\r')
            tinyxml2::XMLPrinter::Write(CR_REFERENCE, sizeof CR_REFERENCE - 1);
        else
            tinyxml2::XMLPrinter::Putc(ch);
    }

  private:
    // sizeof counts the NUL, hence the "- 1" in the writes: 5 bytes are written.
    static constexpr char CR_REFERENCE[] = "&#13;";
};

}  // namespace

std::string xml_document_text(const tinyxml2::XMLDocument& document) {
    CrReferencePrinter printer;
    document.Print(&printer);
    // CStrSize counts the trailing NUL, so one byte is dropped; the guard keeps an empty buffer at
    // length 0.
    return std::string(printer.CStr(), printer.CStrSize() > 0 ? printer.CStrSize() - 1 : 0);
}

bool xml_text_save(std::string_view text, const std::string& path) {
    // Mode "w" truncates an existing file. The deleter closes the file on the early return paths.
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "w"), &std::fclose);
    if (!file) return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), file.get()) == text.size();
    // release() stops the deleter from closing twice. fclose flushes buffered data, so its failure
    // also means the text was not saved whole.
    return std::fclose(file.release()) == 0 && written;
}
