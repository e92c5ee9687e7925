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

std::unique_ptr<htmlstream_tag> htmlstream_tag_parse(std::string_view text) {
    if (!text.empty() && text.front() == '<') text.remove_prefix(1);
    struct Token {
        std::string text;
        bool before_equals = false;  // the token was ended by "="
    };
    std::vector<Token> tokens;
    std::string cur;
    bool in_token = false, quoted = false;
    auto end_token = [&](bool equals) {
        if (in_token)
            tokens.push_back({std::move(cur), equals});
        else if (equals && !tokens.empty())
            tokens.back().before_equals = true;
        cur.clear();
        in_token = false;
    };
    for (char c : text) {
        if (c == '"') {
            in_token = true;  // "" is an empty value
            // A closing quote ends the token: `src="a.png"/>` is "a.png".
            if (quoted) end_token(false);
            quoted = !quoted;
            continue;
        }
        if (!quoted && (blank(c) || c == '=' || c == '>')) {
            end_token(c == '=');
            if (c == '>') break;
            continue;
        }
        cur += c;
        in_token = true;
    }
    end_token(false);
    if (tokens.empty() || tokens[0].text.empty()) return nullptr;
    auto tag = std::make_unique<htmlstream_tag>();
    tag->name = std::move(tokens[0].text);
    // "<br/>" is the tag "br".
    while (tag->name.size() > 1 && tag->name.back() == '/') tag->name.pop_back();
    for (std::size_t i = 1; i < tokens.size(); ++i) {
        if (tokens[i].text == "/") continue;
        if (tokens[i].before_equals && i + 1 < tokens.size()) {
            tag->attributes.push_back({std::move(tokens[i].text), std::move(tokens[i + 1].text)});
            ++i;
        } else {
            tag->attributes.push_back({std::move(tokens[i].text), std::string()});
        }
    }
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
        tag_complete();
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

void HTMLStream::tag_complete() {
    mode_ = Mode::text;
    const std::string_view text = pending_;
    if (text.size() > 3 && text[1] == '/') {
        if (keep_tree_) closing_tag(text.substr(2, text.size() - 3));
        pending_.clear();
        return;
    }
    if (!keep_tree_) {
        // Only the name matters for a tag nobody asked for. A name with a
        // quote in it is left to the full parse, which drops the quotes.
        std::size_t n = 1;
        while (n < text.size() && !blank(text[n]) && text[n] != '>' && text[n] != '=') ++n;
        std::string_view name = text.substr(1, n - 1);
        std::unique_ptr<htmlstream_tag> parsed;
        if (name.find('"') != std::string_view::npos) {
            parsed = htmlstream_tag_parse(text);
            if (!parsed) {
                pending_.clear();
                return;
            }
            name = parsed->name;
        }
        while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
        const Registration* wanted = nullptr;
        for (const auto& r : callbacks_)
            if (same_name(r.name, name)) wanted = &r;
        const char* end = raw_element_end(name);
        if (end && !(text.size() > 2 && text[text.size() - 2] == '/')) {
            mode_ = Mode::raw;
            raw_end_ = end;
            raw_matched_ = 0;
        }
        if (wanted) {
            htmlstream_node node;
            node.tag = parsed ? std::move(parsed) : htmlstream_tag_parse(text);
            if (node.tag) wanted->function(*this, node, wanted->argument);
        }
        pending_.clear();
        return;
    }
    std::unique_ptr<htmlstream_tag> tag = htmlstream_tag_parse(text);
    pending_.clear();
    if (!tag) return;
    if (const char* end = raw_element_end(tag->name);
        end && !(text.size() > 2 && text[text.size() - 2] == '/')) {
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
