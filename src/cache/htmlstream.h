// HTMLStream: an incremental HTML scanner fed with the chunks of a response
// body as they are relayed. It calls a registered function whenever a tag of
// a registered name is complete, wherever the chunk boundaries fall, and
// keeps a tree of the tags and text met for the "htmltree" view.
//
// The scanner keeps only the piece of markup it is in the middle of (a tag
// split across chunks, or the start of a text run): handled data is never
// kept or scanned again. Comments, the contents of script and style
// elements, and tags grown beyond HTMLSTREAM_TAG_MAX are skipped, so stray
// "<" characters or an unclosed quote cannot swallow the rest of the page.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Nesting bound of the tree: a closing tag gathers nodes only while the
// depth met stays within it.
constexpr int HTMLSTREAM_NESTING_MAX = 64;
// Longest tag the scanner keeps; a longer one is dropped as malformed.
constexpr std::size_t HTMLSTREAM_TAG_MAX = 16384;
// Text kept per text node (for the tree view only).
constexpr std::size_t HTMLSTREAM_TEXT_MAX = 256;
// Nodes a closing tag walks back to find its opening tag.
constexpr int HTMLSTREAM_WALK_MAX = 256;

struct htmlstream_attribute {
    std::string name;
    std::string value;
};

struct htmlstream_tag {
    std::string name;  // as written
    std::vector<htmlstream_attribute> attributes;
    // The value of the first attribute called `name` (without case), or null.
    const std::string* attribute(std::string_view name) const;
};

// Splits a tag's text (starting with "<", with or without the closing ">")
// into its name and attributes: tokens end at blanks, "=" and ">" outside
// double quotes; a quote opens or closes a quoted token and is not part of
// it. A name followed by "=" takes the next token as its value; a name
// without "=" has an empty value. Null when the tag has no name.
std::unique_ptr<htmlstream_tag> htmlstream_tag_parse(std::string_view text);
// The same into `tag`, whose strings are reused (no allocation once they
// have grown to fit): false when the tag has no name.
bool htmlstream_tag_parse_into(std::string_view text, htmlstream_tag& tag);

struct htmlstream_node {
    htmlstream_node* parent = nullptr;
    htmlstream_node* prev = nullptr;
    htmlstream_node* next = nullptr;
    htmlstream_node* child = nullptr;
    int depth = 0;
    std::string text;                     // text nodes
    std::unique_ptr<htmlstream_tag> tag;  // tag nodes
};

class HTMLStream;
using HtmlCallback = void (*)(HTMLStream& stream, const htmlstream_node& node, void* argument);

class HTMLStream {
  public:
    // Without `keep_tree` only the tags of registered names are parsed and
    // nothing is kept between calls but the piece of markup in hand: that
    // is how pages are scanned while relayed. With it every tag and text
    // run becomes a node of the tree (the "htmltree" view).
    explicit HTMLStream(bool keep_tree = false) : keep_tree_(keep_tree) {}
    HTMLStream(const HTMLStream&) = delete;
    HTMLStream& operator=(const HTMLStream&) = delete;

    // Scans the next chunk; Add(nullptr, 0) ends the stream.
    void Add(const char* data, std::size_t len);
    // Registers `function` for tags called `tag` (without case): 0 when the
    // name was already registered (the first registration stays), else 1.
    int Callback(const char* tag, HtmlCallback function, void* argument);

    const htmlstream_node* first() const { return first_; }
    std::size_t node_count() const { return nodes_.size(); }

  private:
    enum class Mode { text, tag, comment, raw };
    struct Registration {
        std::string name;
        HtmlCallback function;
        void* argument;
    };

    void text_char(char c);
    void text_flush();
    void tag_start();
    void tag_char(char c);
    void tag_complete(std::string_view text);
    const char* tag_in_place(const char* lt, const char* end);
    void closing_tag(std::string_view name);
    void raw_char(char c);
    const char* tag_run_end(const char* p, const char* end) const;
    htmlstream_node* append();

    std::vector<Registration> callbacks_;
    std::deque<htmlstream_node> nodes_;  // owns every node; addresses stay put
    htmlstream_node* first_ = nullptr;
    htmlstream_node* current_ = nullptr;

    Mode mode_ = Mode::text;
    std::string pending_;  // the tag being read, from its "<"
    char quote_ = 0;       // '"' while inside a quoted tag value
    std::string text_;     // start of the current text run
    bool text_printable_ = false;
    char comment_last_ = 0;  // previous character inside a comment
    std::string raw_end_;    // "</script" or "</style" while in raw mode
    htmlstream_node found_;  // a registered tag, parsed again for each one
    std::size_t raw_matched_ = 0;
    bool nesting_logged_ = false;
    bool ended_ = false;
    const bool keep_tree_;
};
