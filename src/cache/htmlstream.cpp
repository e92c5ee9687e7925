#include "cache/htmlstream.h"

#include <strings.h>

#include <cctype>
#include <cstring>

#include "logging/log.h"

namespace {

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f';
}

// Elements whose content is not markup: a "<" inside them starts no tag.
const char* raw_element_end(std::string_view name) {
    if (same_name(name, "script")) return "</script";
    if (same_name(name, "style")) return "</style";
    return nullptr;
}

}  // namespace

const std::string* htmlstream_tag::attribute(std::string_view wanted) const {
    for (const auto& a : attributes)
        if (same_name(a.name, wanted)) return &a.value;
    return nullptr;
}

namespace {

// Reads a tag's tokens straight into a tag, reusing its strings: a name,
// then attribute names, each taking the token after its "=" as its value.
// A "/" token where a name is due is skipped.
class TagBuilder {
  public:
    explicit TagBuilder(htmlstream_tag& tag) : tag_(tag) {}
    // A token starts (or goes on): its characters go to `cur_`.
    void open() {
        if (cur_) return;
        if (!named_) {
            cur_ = &tag_.name;
        } else if (awaiting_) {
            cur_ = &tag_.attributes[count_ - 1].value;
        } else {
            if (count_ == tag_.attributes.size()) tag_.attributes.emplace_back();
            cur_ = &tag_.attributes[count_].name;
        }
        cur_->clear();
    }
    void add(char c) {
        open();
        cur_->push_back(c);
    }
    // The token in hand ends; `equals`: it was ended by "=".
    void close(bool equals) {
        if (!cur_) {
            // A "=" after blanks joins the attribute name before it.
            if (equals && last_is_name_) awaiting_ = true;
            return;
        }
        last_is_name_ = false;
        if (!named_) {
            named_ = true;
        } else if (awaiting_) {
            awaiting_ = false;
        } else if (*cur_ != "/") {
            tag_.attributes[count_].value.clear();
            ++count_;
            awaiting_ = equals;
            last_is_name_ = true;
        }
        cur_ = nullptr;
    }
    bool finish() {
        close(false);
        tag_.attributes.resize(count_);
        return named_ && !tag_.name.empty();
    }

  private:
    htmlstream_tag& tag_;
    std::string* cur_ = nullptr;
    std::size_t count_ = 0;      // attributes read
    bool named_ = false;         // the tag's name is read
    bool awaiting_ = false;      // the last attribute's value is due
    bool last_is_name_ = false;  // the last token is an attribute's name
};

}  // namespace

bool htmlstream_tag_parse_into(std::string_view text, htmlstream_tag& tag) {
    if (!text.empty() && text.front() == '<') text.remove_prefix(1);
    TagBuilder out(tag);
    bool quoted = false;
    for (char c : text) {
        if (c == '"') {
            out.open();  // "" is an empty value
            // A closing quote ends the token: `src="a.png"/>` is "a.png".
            if (quoted) out.close(false);
            quoted = !quoted;
            continue;
        }
        if (!quoted && (blank(c) || c == '=' || c == '>')) {
            out.close(c == '=');
            if (c == '>') break;
            continue;
        }
        out.add(c);
    }
    if (!out.finish()) return false;
    // "<br/>" is the tag "br".
    while (tag.name.size() > 1 && tag.name.back() == '/') tag.name.pop_back();
    return true;
}

std::unique_ptr<htmlstream_tag> htmlstream_tag_parse(std::string_view text) {
    auto tag = std::make_unique<htmlstream_tag>();
    if (!htmlstream_tag_parse_into(text, *tag)) return nullptr;
    return tag;
}

int HTMLStream::Callback(const char* tag, HtmlCallback function, void* argument) {
    for (const auto& r : callbacks_)
        if (same_name(r.name, tag)) return 0;
    callbacks_.push_back({tag, function, argument});
    return 1;
}

htmlstream_node* HTMLStream::append() {
    htmlstream_node& node = nodes_.emplace_back();
    if (current_) {
        node.parent = current_->parent;
        node.prev = current_;
        current_->next = &node;
    } else {
        first_ = &node;
    }
    current_ = &node;
    return &node;
}

void HTMLStream::text_char(char c) {
    if (!text_printable_ && std::isprint(static_cast<unsigned char>(c)) && c != ' ')
        text_printable_ = true;
    if (text_.size() < HTMLSTREAM_TEXT_MAX) text_ += c;
}

void HTMLStream::text_flush() {
    if (text_printable_ && keep_tree_) {
        if (current_ && !current_->tag && current_->text.size() < HTMLSTREAM_TEXT_MAX) {
            current_->text += text_.substr(0, HTMLSTREAM_TEXT_MAX - current_->text.size());
        } else {
            append()->text = text_;
        }
    }
    text_.clear();
    text_printable_ = false;
}

void HTMLStream::tag_start() {
    text_flush();
    mode_ = Mode::tag;
    pending_.assign(1, '<');
    quote_ = 0;
}

void HTMLStream::tag_char(char c) {
    // "a < b" in text: only a letter, "/", "!" or "?" after "<" makes a tag.
    if (pending_.size() == 1 && !std::isalpha(static_cast<unsigned char>(c)) && c != '/' &&
        c != '!' && c != '?' && c != '>') {
        mode_ = Mode::text;
        pending_.clear();
        text_char('<');
        if (c == '<')
            tag_start();
        else
            text_char(c);
        return;
    }
    if (quote_) {
        if (c == quote_) quote_ = 0;
    } else if (c == '"' && pending_.size() > 1) {
        quote_ = c;
    } else if (c == '>') {
        pending_ += c;
        tag_complete(pending_);
        pending_.clear();
        return;
    } else if (c == '<') {
        // A "<" inside an unquoted tag: the earlier one was not a tag.
        tag_start();
        return;
    }
    pending_ += c;
    if (pending_.size() == 4 && pending_ == "<!--") {
        mode_ = Mode::comment;
        comment_last_ = 0;
        pending_.clear();
    } else if (pending_.size() > HTMLSTREAM_TAG_MAX) {
        // Malformed (an unclosed quote, say): dropped, scanning goes on.
        mode_ = Mode::text;
        pending_.clear();
    }
}

// `text`: the whole tag, from "<" to ">" (in pending_ or in the chunk).
void HTMLStream::tag_complete(std::string_view text) {
    mode_ = Mode::text;
    if (text.size() > 3 && text[1] == '/') {
        if (keep_tree_) closing_tag(text.substr(2, text.size() - 3));
        return;
    }
    const bool self_closing = text.size() > 2 && text[text.size() - 2] == '/';
    if (!keep_tree_) {
        // Only the name matters for a tag nobody asked for. A name with a
        // quote in it is left to the full parse, which drops the quotes.
        std::size_t n = 1;
        while (n < text.size() && !blank(text[n]) && text[n] != '>' && text[n] != '=') ++n;
        std::string_view name = text.substr(1, n - 1);
        if (!found_.tag) found_.tag = std::make_unique<htmlstream_tag>();
        bool parsed = false;
        if (name.find('"') != std::string_view::npos) {
            if (!htmlstream_tag_parse_into(text, *found_.tag)) return;
            parsed = true;
            name = found_.tag->name;
        }
        while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
        const Registration* wanted = nullptr;
        for (const auto& r : callbacks_)
            if (same_name(r.name, name)) wanted = &r;
        const char* end = raw_element_end(name);
        if (end && !self_closing) {
            mode_ = Mode::raw;
            raw_end_ = end;
            raw_matched_ = 0;
        }
        if (wanted && (parsed || htmlstream_tag_parse_into(text, *found_.tag)))
            wanted->function(*this, found_, wanted->argument);
        return;
    }
    std::unique_ptr<htmlstream_tag> tag = htmlstream_tag_parse(text);
    if (!tag) return;
    if (const char* end = raw_element_end(tag->name); end && !self_closing) {
        mode_ = Mode::raw;
        raw_end_ = end;
        raw_matched_ = 0;
    }
    htmlstream_node* node = append();
    node->tag = std::move(tag);
    for (const auto& r : callbacks_) {
        if (same_name(r.name, node->tag->name)) {
            r.function(*this, *node, r.argument);
            break;
        }
    }
}

// Gathers the nodes after the matching opening tag as its children, so
// the tree shows elements; the walk is bounded in depth and length.
void HTMLStream::closing_tag(std::string_view name) {
    if (!current_) return;
    int b = current_->depth < 0 ? 0 : current_->depth;
    int steps = 0;
    for (htmlstream_node* n = current_; n; n = n->prev) {
        if (n->depth > b) b = n->depth;
        if (b > HTMLSTREAM_NESTING_MAX) {
            if (!nesting_logged_)
                putlog(LOG_WARNINGS, "HTML nesting limit %d reached", HTMLSTREAM_NESTING_MAX);
            nesting_logged_ = true;
            return;
        }
        if (++steps > HTMLSTREAM_WALK_MAX) return;
        if (n->tag && n->tag->name.size() >= name.size() &&
            strncasecmp(n->tag->name.data(), name.data(), name.size()) == 0) {
            if (n->child || n == current_) return;
            htmlstream_node* first = n->next;
            n->next = nullptr;
            first->prev = nullptr;
            n->child = first;
            for (htmlstream_node* c = first; c; c = c->next) c->parent = n;
            n->depth = b + 1;
            current_ = n;
            return;
        }
    }
}

void HTMLStream::raw_char(char c) {
    if (std::tolower(static_cast<unsigned char>(c)) == raw_end_[raw_matched_]) {
        if (++raw_matched_ == raw_end_.size()) {
            // The closing tag itself is read as a tag.
            mode_ = Mode::tag;
            pending_ = raw_end_;
            quote_ = 0;
        }
    } else {
        raw_matched_ = c == '<' ? 1 : 0;
    }
}

// The end of the run of tag characters that need no decision: the next
// '"' while quoted, else the next '>', '"' or '<'.
const char* HTMLStream::tag_run_end(const char* p, const char* end) const {
    const auto left = static_cast<std::size_t>(end - p);
    if (quote_) {
        const char* q = static_cast<const char*>(std::memchr(p, quote_, left));
        return q ? q : end;
    }
    const char* stop = static_cast<const char*>(std::memchr(p, '>', left));
    if (!stop) stop = end;
    const auto span = static_cast<std::size_t>(stop - p);
    if (const char* q = static_cast<const char*>(std::memchr(p, '"', span))) stop = q;
    if (const char* lt =
            static_cast<const char*>(std::memchr(p, '<', static_cast<std::size_t>(stop - p))))
        stop = lt;
    return stop;
}

// Reads the markup that starts at the "<" at `lt` where it lies in the
// chunk, without copying it: a whole tag, a "<" that is text, or the start
// of a comment. Anything that runs past the chunk (or past
// HTMLSTREAM_TAG_MAX) is read from its "<" by the character path instead,
// which keeps it across chunks. Returns where scanning goes on, in mode_.
const char* HTMLStream::tag_in_place(const char* lt, const char* end) {
    const char* s = lt;
    for (;;) {
        const char* limit = end - s > static_cast<std::ptrdiff_t>(HTMLSTREAM_TAG_MAX)
                                ? s + HTMLSTREAM_TAG_MAX
                                : end;
        if (limit - s < 4) break;
        const auto first = static_cast<unsigned char>(s[1]);
        if (!std::isalpha(first) && first != '/' && first != '!' && first != '?' && first != '>') {
            // "a < b": the "<" is text; "<<" starts again at the second.
            if (first == '<') {
                ++s;
                continue;
            }
            mode_ = Mode::text;
            return s + 2;
        }
        if (first == '!' && s[2] == '-' && s[3] == '-') {
            mode_ = Mode::comment;
            comment_last_ = 0;
            return s + 4;
        }
        const char* q = s + 1;
        const char* stop = nullptr;
        quote_ = 0;
        for (;;) {
            stop = tag_run_end(q, limit);
            if (stop == limit || *stop != '"') break;
            const char* close = static_cast<const char*>(
                std::memchr(stop + 1, '"', static_cast<std::size_t>(limit - stop - 1)));
            if (!close) {
                stop = limit;
                break;
            }
            q = close + 1;
        }
        if (stop == limit) break;
        if (*stop == '<') {
            // A "<" inside an unquoted tag: the earlier one was not a tag.
            s = stop;
            continue;
        }
        tag_complete(std::string_view(s, static_cast<std::size_t>(stop - s + 1)));
        return stop + 1;
    }
    tag_start();
    return s + 1;
}

void HTMLStream::Add(const char* data, std::size_t len) {
    if (ended_) return;
    nesting_logged_ = false;
    if (!data) {
        if (mode_ == Mode::text) text_flush();
        pending_.clear();
        ended_ = true;
        return;
    }
    const char* end = data + len;
    for (const char* p = data; p < end; ++p) {
        switch (mode_) {
            case Mode::text: {
                const char* lt = static_cast<const char*>(
                    std::memchr(p, '<', static_cast<std::size_t>(end - p)));
                const char* stop = lt ? lt : end;
                if (keep_tree_)
                    for (const char* q = p;
                         q < stop && (text_.size() < HTMLSTREAM_TEXT_MAX || !text_printable_); ++q)
                        text_char(*q);
                if (!lt) return;
                if (!keep_tree_) {
                    p = tag_in_place(lt, end) - 1;
                    break;
                }
                p = lt;
                tag_start();
                break;
            }
            case Mode::tag: {
                // The first characters decide what the "<" starts; after them
                // the plain run up to the next '>', '"' or '<' is taken at once.
                if (pending_.size() >= 4) {
                    const char* stop = tag_run_end(p, end);
                    const std::size_t run = static_cast<std::size_t>(stop - p);
                    if (run > 0) {
                        if (pending_.size() + run > HTMLSTREAM_TAG_MAX) {
                            // Malformed (an unclosed quote, say): dropped at
                            // the character over the limit; text follows it.
                            const std::size_t over = HTMLSTREAM_TAG_MAX + 1 - pending_.size();
                            mode_ = Mode::text;
                            pending_.clear();
                            p += over - 1;
                            break;
                        }
                        pending_.append(p, run);
                        p = stop;
                        if (p == end) return;
                    }
                }
                tag_char(*p);
                break;
            }
            case Mode::comment: {
                // Ends at a '>' preceded by '-' (possibly across chunks).
                const char* gt = static_cast<const char*>(
                    std::memchr(p, '>', static_cast<std::size_t>(end - p)));
                if (!gt) {
                    comment_last_ = end[-1];
                    return;
                }
                const char before = gt > p ? gt[-1] : comment_last_;
                comment_last_ = '>';
                p = gt;
                if (before == '-') mode_ = Mode::text;
                break;
            }
            case Mode::raw: {
                if (raw_matched_ == 0) {
                    const char* lt = static_cast<const char*>(
                        std::memchr(p, '<', static_cast<std::size_t>(end - p)));
                    if (!lt) return;
                    p = lt;
                }
                raw_char(*p);
                break;
            }
        }
    }
}
