// Server text on a terminal: what is escaped, what is left alone.
#include <gtest/gtest.h>

#include <string>

#include <zelkora/terminal_text.hpp>

using zelkora::LineFeeds;
using zelkora::terminal_safe;

namespace {

// One input with its expected output in both modes. The two outputs differ only in the line feed
// row.
struct EscapeCase {
    const char* name;
    // A std::string because the NUL row carries a zero byte in the middle; that row gives its
    // length, 7, as a char pointer alone would stop after "a".
    std::string text;
    std::string field;    // LineFeeds::Escape
    std::string message;  // LineFeeds::Keep
};

TEST(TerminalSafe, Table) {
    // Some literals are split, as in "\x9b" "b", because a hex escape takes every hex digit that
    // follows it and would swallow the "b".
    const EscapeCase cases[] = {
        {"plain ASCII", "AAPL 187.25", "AAPL 187.25", "AAPL 187.25"},
        {"UTF-8 letters and wide characters", "Zürich \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x93\x88",
         "Zürich \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x93\x88", "Zürich \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x93\x88"},
        {"empty", "", "", ""},
        {"CSI sequence", "\x1b[2JA", "\\x1b[2JA", "\\x1b[2JA"},
        {"OSC title with BEL", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07", "\\x1b]0;owned\\x07"},
        {"NUL, tab, CR", std::string("a\0b\tc\rd", 7), "a\\x00b\\x09c\\x0dd", "a\\x00b\\x09c\\x0dd"},
        {"line feed", "one\ntwo\n", "one\\x0atwo\\x0a", "one\ntwo\n"},
        {"unit separator and DEL", "\x1f\x7f", "\\x1f\\x7f", "\\x1f\\x7f"},
        {"C1: CSI, NEL, APC", "\xc2\x9b" "31m \xc2\x85 \xc2\x9f", "\\u009b31m \\u0085 \\u009f", "\\u009b31m \\u0085 \\u009f"},
        {"first characters after C1", "\xc2\xa0\xc2\xbf", "\xc2\xa0\xc2\xbf", "\xc2\xa0\xc2\xbf"},
        {"lone 8-bit CSI byte", "a\x9b" "b", "a\\x9bb", "a\\x9bb"},
        {"truncated sequence at the end", "ok\xe2\x82", "ok\\xe2\\x82", "ok\\xe2\\x82"},
        {"overlong slash and surrogate", "\xc0\xaf\xed\xa0\x80", "\\xc0\\xaf\\xed\\xa0\\x80", "\\xc0\\xaf\\xed\\xa0\\x80"},
        {"backslash stays", "a\\x1b", "a\\x1b", "a\\x1b"},
        {"bidi override turns a symbol round", "\xe2\x80\xaeLPAA", "\\u202eLPAA", "\\u202eLPAA"},
        {"every embedding, override and isolate",
         "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
         "\\u202a\\u202b\\u202c\\u202d\\u202e\\u2066\\u2067\\u2068\\u2069",
         "\\u202a\\u202b\\u202c\\u202d\\u202e\\u2066\\u2067\\u2068\\u2069"},
        {"their neighbours stay: paragraph separator, narrow space, invisible plus, digit shapes",
         "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa4\xe2\x81\xaa", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa4\xe2\x81\xaa",
         "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa4\xe2\x81\xaa"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a mode, line feeds are escaped too.
        EXPECT_EQ(terminal_safe(c.text), c.field);
        EXPECT_EQ(terminal_safe(c.text, LineFeeds::Keep), c.message);
    }
}

TEST(TerminalSafe, FirstChars) {
    const struct {
        std::string text;
        std::size_t count;
        std::string expected;
    } cases[] = {
        {"abcdef", 3, "abc"},
        {"ab", 5, "ab"},
        {"\xc3\xa4\xc3\xb6\xc3\xbc", 2, "\xc3\xa4\xc3\xb6"},
        {"\x1b[2J", 2, "\x1b["},
    };
    // The count is in characters, not bytes: two characters of the umlaut row are four bytes. A
    // count past the end gives the whole text, and control characters are counted and returned
    // unescaped.
    for (const auto& c : cases) EXPECT_EQ(zelkora::first_chars(c.text, c.count), c.expected) << c.text;
}

}  // namespace
