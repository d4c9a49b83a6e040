// Bencode reader: values, malformed input, growth of element arrays, depth
// bound and dictionary look-up.
#include "engine/bencode.h"

#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>

namespace {

// Parses text from an exactly sized heap copy, so that a read past the end
// of the data is caught by the address sanitizer.
struct Parsed {
    std::unique_ptr<char[]> data;
    tr_benc_t val;
    const char *end = nullptr;
    int rc;
    size_t len;

    explicit Parsed(const std::string &text) : data(new char[text.size() ? text.size() : 1]), len(text.size())
    {
        memcpy(data.get(), text.data(), text.size());
        memset(&val, 0xA5, sizeof val);  // the reader must not trust what it is given
        rc = _tr_bencLoad(data.get(), len, &val, &end);
    }
    ~Parsed() { tr_bencFree(&val); }
    size_t consumed() const { return (size_t)(end - data.get()); }
    std::string str() const { return std::string(val.val.s.s, (size_t)val.val.s.i); }
};

TEST(Bencode, IntegersParseWithSignAndEndAfterTheE)
{
    struct Case {
        const char *text;
        int64_t value;
    } cases[] = {
        {"i0e", 0},
        {"i42e", 42},
        {"i-42e", -42},
        {"i9223372036854775807e", INT64_MAX},
        {"i-9223372036854775808e", INT64_MIN},
        {"i7exyz", 7},  // trailing bytes are not part of the value
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Parsed p(c.text);
        ASSERT_EQ(0, p.rc);
        EXPECT_EQ(TYPE_INT, p.val.type);
        EXPECT_EQ(c.value, p.val.val.i);
        EXPECT_EQ(p.data.get(), p.val.begin);
        EXPECT_EQ(strchr(c.text, 'e') - c.text + 1, (long)p.consumed());
        EXPECT_EQ(p.end, p.val.end);
    }
}

TEST(Bencode, StringsCopyExactlyTheirLengthAndEndInZero)
{
    Parsed empty("0:");
    ASSERT_EQ(0, empty.rc);
    EXPECT_EQ(TYPE_STR, empty.val.type);
    EXPECT_EQ(0, empty.val.val.s.i);
    ASSERT_NE(nullptr, empty.val.val.s.s);
    EXPECT_EQ('\0', empty.val.val.s.s[0]);
    EXPECT_EQ(2u, empty.consumed());

    Parsed spam("4:spamXX");
    ASSERT_EQ(0, spam.rc);
    EXPECT_EQ("spam", spam.str());
    EXPECT_EQ('\0', spam.val.val.s.s[4]);
    EXPECT_EQ(6u, spam.consumed());

    Parsed binary(std::string("3:a\0b", 5));
    ASSERT_EQ(0, binary.rc);
    EXPECT_EQ(std::string("a\0b", 3), binary.str());
}

TEST(Bencode, MalformedInputFails)
{
    const char *cases[] = {
        "",                         // nothing at all
        "ie",                       // integer without digits
        "i-e",                      // sign without digits
        "i12",                      // no closing "e"
        "i1x2e",                    // junk inside the number
        "i9223372036854775808e",    // one past the largest value
        "i-9223372036854775809e",   // one below the smallest
        "4spam",                    // length not followed by ":"
        "-1:a",                     // negative length
        ":abc",                     // no length digits
        "5:spam",                   // length runs past the end
        "99999999999:x",            // length beyond 32 bits
        "l",                        // list without end
        "li1e",                     // list without end after an element
        "d",                        // dictionary without end
        "d3:keye",                  // odd number of elements
        "di1e3:vale",               // integer in a key position
        "d3:keyli1eeli2ee1:xe",     // list in a key position (third element)
        "d1:ad1:bi1ee",             // inner dictionary closed, outer not
        "x",                        // no value starts like this
    };
    for (const char *text : cases) {
        SCOPED_TRACE(text);
        Parsed p(text);
        EXPECT_EQ(1, p.rc);
    }
}

TEST(Bencode, EveryTruncationOfAValidValueFails)
{
    const std::string doc = "d8:announce20:http://t.example/ann4:infod4:name3:abc6:lengthi100e"
                            "5:filesld4:pathl1:a1:bee3:negi-5eee4:listli1ei2eee";
    ASSERT_EQ(0, Parsed(doc).rc);
    for (size_t n = 0; n < doc.size(); ++n) {
        Parsed p(doc.substr(0, n));
        EXPECT_EQ(1, p.rc) << "prefix of " << n << " bytes";
    }
}

TEST(Bencode, ListsAndDictionariesKeepTheirElementsInOrder)
{
    Parsed list("li1e3:twoli3eedee");
    ASSERT_EQ(0, list.rc);
    ASSERT_EQ(TYPE_LIST, list.val.type);
    ASSERT_EQ(4, list.val.val.l.count);
    EXPECT_EQ(1, list.val.val.l.vals[0].val.i);
    EXPECT_EQ(TYPE_STR, list.val.val.l.vals[1].type);
    EXPECT_EQ(TYPE_LIST, list.val.val.l.vals[2].type);
    EXPECT_EQ(3, list.val.val.l.vals[2].val.l.vals[0].val.i);
    EXPECT_EQ(TYPE_DICT, list.val.val.l.vals[3].type);
    EXPECT_EQ(0, list.val.val.l.vals[3].val.l.count);
    // The raw encoding of an element is what begin and end enclose.
    const tr_benc_t &inner = list.val.val.l.vals[2];
    EXPECT_EQ("li3ee", std::string(inner.begin, inner.end));

    for (const char *empty : {"le", "de"}) {
        Parsed p(empty);
        ASSERT_EQ(0, p.rc);
        EXPECT_EQ(0, p.val.val.l.count);
        EXPECT_EQ(0, p.val.val.l.alloc);  // an empty list owns no array
        EXPECT_EQ(nullptr, p.val.val.l.vals);
        EXPECT_EQ(2u, p.consumed());
    }
}

// Arrays double while a list is read, so a long list is parsed in linear
// time (300,000 integers took minutes under a sanitizer with steps of 20),
// and are cut to their count when it ends.
TEST(Bencode, ElementArraysFitTheirCount)
{
    for (int count : {1, 8, 9, 45, 300000}) {
        std::string text = "l";
        for (int i = 0; i < count; ++i)
            text += "i" + std::to_string(i) + "e";
        text += "e";
        Parsed p(text);
        ASSERT_EQ(0, p.rc);
        EXPECT_EQ(count, p.val.val.l.count);
        EXPECT_EQ(count, p.val.val.l.alloc) << count << " elements";
        EXPECT_EQ(count - 1, p.val.val.l.vals[count - 1].val.i);
    }
}

// Heap bytes a parsed tree holds: its arrays and its string copies.
size_t heapOf(const tr_benc_t &v)
{
    if (v.type == TYPE_STR)
        return (size_t)v.val.s.i + 1;
    if (v.type != TYPE_LIST && v.type != TYPE_DICT)
        return 0;
    size_t n = (size_t)v.val.l.alloc * sizeof(tr_benc_t);
    for (int i = 0; i < v.val.l.count; ++i)
        n += heapOf(v.val.l.vals[i]);
    return n;
}

std::string repeat(const std::string &piece, size_t times)
{
    std::string out;
    out.reserve(piece.size() * times);
    for (size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

// Nested and empty lists and dictionaries in tracker answers and .torrent
// files. What parses stays within a small multiple of the input; a mass of
// tiny values that would cost far more is refused.
TEST(Bencode, HeapStaysWithinASmallMultipleOfTheInput)
{
    const std::string info = "d6:lengthi3e4:name1:a12:piece lengthi16384e6:pieces20:" + std::string(20, 'h') + "e";
    const std::string file = "d6:lengthi1e4:pathl1:aee";
    struct Case {
        const char *name;
        std::string text;
        bool parses;
    } cases[] = {
        {"answer with empty peer list", "d8:intervali60e5:peerslee", true},
        {"answer with nested empties", "d8:intervali60e5:peerslledellee" + std::string("ldeeee"), true},
        {"answer with a thousand empty lists", "d8:intervali60e5:peersl" + repeat("le", 1000) + "ee", true},
        {"torrent with empty announce-list", "d8:announce3:url13:announce-listlle" + std::string("e4:info") + info + "e",
         true},
        {"torrent with nested empty lists", "d8:announce3:url13:announce-listllleleee4:info" + info + "e", true},
        {"torrent with 20,000 short files",
         "d8:announce3:url4:infod5:filesl" + repeat(file, 20000) + "e4:name1:d12:piece lengthi16384e6:pieces20:" +
             std::string(20, 'h') + "ee",
         true},
        {"megabyte of empty lists", "d8:intervali10e5:peersl" + repeat("le", 524188) + "ee", false},
        {"megabyte of empty dictionaries", "d8:intervali10e5:peersl" + repeat("de", 524188) + "ee", false},
        {"megabyte of empty strings", "l" + repeat("0:", 524287) + "e", false},
        {"megabyte of small integers", "l" + repeat("i0e", 349525) + "e", false},
        {"two megabytes of nested empties", "d4:infol" + repeat("lleleldee", 233016) + "ee", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p(c.text);
        EXPECT_EQ(c.parses ? 0 : 1, p.rc);
        if (p.rc == 0) {
            EXPECT_LE(heapOf(p.val), 16 * c.text.size() + 64 * 1024);
        }
    }
}

TEST(Bencode, NestingDepthIsBounded)
{
    auto nested = [](int depth) { return std::string(depth, 'l') + std::string(depth, 'e'); };
    EXPECT_EQ(0, Parsed(nested(TR_BENC_MAX_DEPTH)).rc);
    EXPECT_EQ(1, Parsed(nested(TR_BENC_MAX_DEPTH + 1)).rc);
    // Far too deep for the stack if it were followed: refused early.
    EXPECT_EQ(1, Parsed(std::string(1000000, 'l')).rc);
    EXPECT_EQ(1, Parsed(std::string(1000000, 'd')).rc);
}

TEST(Bencode, FailedParseLeavesATreeThatFreesCleanly)
{
    // Built partly (strings and a nested list), then fails; the sanitizer
    // run reports any leak or double free.
    Parsed p("l4:spamli1e3:abcd1:ke");
    EXPECT_EQ(1, p.rc);
    tr_bencFree(&p.val);  // a second free of the same value is harmless
}

TEST(Bencode, DictFindMatchesWholeKeysOnly)
{
    const char text[] = "d3:abci1e2:abi2e3:abci3e5:emptyde4:li\0xi4ee";
    Parsed p(std::string(text, sizeof text - 1));
    ASSERT_EQ(0, p.rc);
    tr_benc_t *v = tr_bencDictFind(&p.val, "abc");
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(1, v->val.i);  // the first of two equal keys
    ASSERT_NE(nullptr, tr_bencDictFind(&p.val, "ab"));
    EXPECT_EQ(2, tr_bencDictFind(&p.val, "ab")->val.i);
    EXPECT_EQ(TYPE_DICT, tr_bencDictFind(&p.val, "empty")->type);
    EXPECT_EQ(nullptr, tr_bencDictFind(&p.val, "a"));
    EXPECT_EQ(nullptr, tr_bencDictFind(&p.val, "abcd"));
    EXPECT_EQ(nullptr, tr_bencDictFind(&p.val, "missing"));
    // A key with a zero byte inside never equals a shorter C string.
    EXPECT_EQ(nullptr, tr_bencDictFind(&p.val, "li"));

    EXPECT_EQ(nullptr, tr_bencDictFind(tr_bencDictFind(&p.val, "empty"), "abc"));
    EXPECT_EQ(nullptr, tr_bencDictFind(v, "abc"));  // an integer
    Parsed list("l3:abci1ee");
    ASSERT_EQ(0, list.rc);
    EXPECT_EQ(nullptr, tr_bencDictFind(&list.val, "abc"));
    EXPECT_EQ(nullptr, tr_bencDictFind(nullptr, "abc"));
}

TEST(Bencode, NullEndPointerIsAllowed)
{
    const char text[] = "i5e";
    tr_benc_t val;
    ASSERT_EQ(0, _tr_bencLoad(text, 3, &val, nullptr));
    EXPECT_EQ(5, val.val.i);
    tr_bencFree(&val);
}

}  // namespace
