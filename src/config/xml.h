// XML access for the configuration model: the ConfigError exception, the
// XmlElement cursor over configuration elements, and document helpers.
#pragma once

#include <tinyxml2.h>

#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

// Raised by value parsing and by look-ups that fail. Carries no payload: the
// code that catches it knows the section, element and field and reports them.
class ConfigError : public std::exception {
  public:
    const char* what() const noexcept override { return "configuration error"; }
};

// A cursor over configuration elements.
//
// Constructed for a section, it stands on the section's element; constructed
// for a section and an element name, it stands on the first child of that
// name and next() moves on to the following sibling of the same name. The
// cursor does not own the document; it must not outlive it.
class XmlElement {
  public:
    // Stands on `section_element` (may be null: the cursor is then empty).
    XmlElement(tinyxml2::XMLElement* section_element, std::string section);
    // Stands on the first child of `parent` named `element` (empty if none).
    XmlElement(tinyxml2::XMLElement* parent, std::string section, std::string element);
    // Stands on the element of `section` under the root of `document`;
    // throws ConfigError when the document has no such element.
    XmlElement(tinyxml2::XMLDocument& document, std::string section);

    // True while the cursor stands on an element.
    bool full() const { return current_ != nullptr; }
    // Moves to the next sibling with the same element name.
    void next();

    // Text of the child element `name`; empty when the child or its text is
    // absent.
    std::string string_read(std::string_view name) const;
    // True when the child element `name` exists.
    bool has_child(std::string_view name) const;
    // The child `name`'s "active" attribute: true when absent or "true",
    // false for "false" (both case-insensitive). Throws ConfigError when the
    // child is missing or the attribute holds anything else.
    bool check_active(std::string_view name) const;

    tinyxml2::XMLElement* current() const { return current_; }
    const std::string& element_get() const { return element_; }
    const std::string& section_get() const { return section_; }

  private:
    tinyxml2::XMLElement* child(std::string_view name) const;

    tinyxml2::XMLElement* current_ = nullptr;
    std::string section_;
    std::string element_;
};

// The element of section `name` under the root of `document`. Throws
// ConfigError when the document has no root or the root has no such child.
tinyxml2::XMLElement* section_select(tinyxml2::XMLDocument& document, std::string_view name);

// Largest configuration or section file read.
constexpr size_t XML_FILE_MAX = 64 * 1024 * 1024;

// Parses the file at `path`. Returns null and sets `error` to the parser's
// message when the file is not well-formed XML, or to why it was not read:
// missing, unreadable, not a regular file or over XML_FILE_MAX bytes.
std::unique_ptr<tinyxml2::XMLDocument> xml_load_file(const std::string& path, std::string& error);
// Parses `text` like xml_load_file.
std::unique_ptr<tinyxml2::XMLDocument> xml_parse(std::string_view text, std::string& error);

// Case-insensitive comparison of ASCII texts, as the file formats use it for
// "true", "false" and option names.
bool xml_iequals(std::string_view a, std::string_view b);

// Whether `text` can be the content of an XML 1.0 element as it stands:
// valid UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF) of
// characters XML admits: tab, line feed, carriage return and everything
// from U+0020 on but U+FFFE and U+FFFF. NUL and the other control bytes
// cannot be written in an XML file at all, not even as references.
bool xml_text_valid(std::string_view text);

// The document as XML text. Unlike the library's own printer it writes a
// carriage return as the reference "&#13;": every XML parser reads a raw
// one back as a line feed.
std::string xml_document_text(const tinyxml2::XMLDocument& document);
// Writes `text` (from xml_document_text) to the file at `path`; false
// when it could not be written whole.
bool xml_text_save(std::string_view text, const std::string& path);
