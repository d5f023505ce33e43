/*
 * Unit tests for the byte stream layer, driven mostly through a scripted transport whose get, put,
 * write and delete procedures replay queued bytes or error codes and record every call. Each
 * ScriptStream builds a stream over its own Script, so a test queues input, calls the stream's
 * read, write, record or flush functions, and then checks both the returned code and the Script's
 * counters to see which procedure ran and how often. A short read pushes its bytes back inside the
 * stream, so later reads check that nothing was lost or reordered. The memory pair and the file
 * streams are tested through their own create calls.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "aStream.h"
#include "memory_stream.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A scripted transport: each read takes the next step (a byte or a code);
// an empty script answers `whenEmpty`. Writes are recorded per call.
struct Script {
    // One scripted reply to a get: with code aErrNone the byte is handed out; with any other code
    // the byte is ignored and the code returned.
    struct Step {
        aErr code;
        uint8_t byte;
    };
    std::deque<Step> steps;
    // Returned by every get once the steps run out; aErrNotReady imitates a transport with nothing
    // yet, aErrEOF one that has ended.
    aErr whenEmpty = aErrNotReady;
    int gets = 0;
    int puts = 0;
    int writes = 0;
    int putFailAt = -1;  // put number (0-based) that fails with aErrIO
    Bytes written;
    // The length of each write call in order, so a test can tell one run from several calls.
    std::vector<size_t> writeSizes;
    int deletes = 0;
    aErr deleteResult = aErrNone;

    // Queues each byte as a successful step; calling it again between reads makes more data arrive
    // later.
    void Bytes_(const Bytes& bytes) {
        for (uint8_t b : bytes) steps.push_back({aErrNone, b});
    }
    void Code(aErr code) { steps.push_back({code, 0}); }
};

// Counts the call before looking at the steps, so gets also counts calls that found nothing; tests
// use it to prove pushed-back bytes were served without the transport.
aErr ScriptGet(uint8_t* out, void* ref) {
    Script* s = static_cast<Script*>(ref);
    s->gets++;
    if (s->steps.empty()) return s->whenEmpty;
    Script::Step step = s->steps.front();
    s->steps.pop_front();
    if (step.code == aErrNone) *out = step.byte;
    return step.code;
}

aErr ScriptPut(const uint8_t* in, void* ref) {
    Script* s = static_cast<Script*>(ref);
    // The post-increment compares the index before counting, so putFailAt = 2 lets puts 0 and 1
    // through and fails the third; a failed put records no byte.
    if (s->puts++ == s->putFailAt) return aErrIO;
    s->written.push_back(*in);
    return aErrNone;
}

aErr ScriptWrite(const uint8_t* data, size_t length, void* ref) {
    Script* s = static_cast<Script*>(ref);
    s->writes++;
    s->writeSizes.push_back(length);
    s->written.insert(s->written.end(), data, data + length);
    return aErrNone;
}

// Only counts and reports deleteResult; the Script stays with its owner, so destroying the stream
// does not free test data.
aErr ScriptDelete(void* ref) {
    Script* s = static_cast<Script*>(ref);
    s->deletes++;
    return s->deleteResult;
}

// The stream does not own the script here: its delete only counts.
struct ScriptStream {
    Script script;
    aStream* stream = nullptr;
    // Passes the address of its own script as the procedures' ref, so a ScriptStream must not be
    // copied or moved. A false flag leaves that procedure null to provoke the stream's mode
    // errors.
    explicit ScriptStream(bool withWrite = true, bool withGet = true, bool withPut = true) {
        stream = aStream_Create(withGet ? ScriptGet : nullptr, withPut ? ScriptPut : nullptr,
                                withWrite ? ScriptWrite : nullptr, ScriptDelete, &script);
    }
    // Destroys the stream in the body, while script is still alive, so the delete procedure's
    // count lands in a live object.
    ~ScriptStream() {
        if (stream) aStream_Destroy(&stream);
    }
};

TEST(Stream, CreateValidateDestroy) {
    Script script;
    // A nonzero delete result shows that aStream_Destroy hands back what the procedure returned.
    script.deleteResult = aErrBusy;
    aStream* s = aStream_Create(ScriptGet, ScriptPut, ScriptWrite, ScriptDelete, &script);
    ASSERT_TRUE(aVALIDSTREAM(s));
    EXPECT_FALSE(aVALIDSTREAM(nullptr));
    // The delete procedure's result is the result; the pointer is cleared.
    EXPECT_EQ(aStream_Destroy(&s), aErrBusy);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(script.deletes, 1);
    // Destroying again (none) is a parameter error and calls nothing.
    EXPECT_EQ(aStream_Destroy(&s), aErrParam);
    EXPECT_EQ(aStream_Destroy(nullptr), aErrParam);
    EXPECT_EQ(script.deletes, 1);
}

TEST(Stream, ShortReadIsPushedBackAndServedWithoutTheTransport) {
    ScriptStream ss;
    ss.script.Bytes_({0x11, 0x22});
    uint8_t buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    // Only two bytes are queued for four wanted: the read reports aErrNotReady, copies nothing,
    // and keeps the two bytes inside the stream.
    EXPECT_EQ(aStream_Read(ss.stream, buffer, 4), aErrNotReady);
    EXPECT_EQ(buffer[0], 0xEE) << "caller's buffer must be untouched";
    // Counting gets before the second read shows that pushed-back bytes are served from the stream
    // alone.
    int getsBefore = ss.script.gets;
    EXPECT_EQ(aStream_Read(ss.stream, buffer, 2), aErrNone);
    EXPECT_EQ(buffer[0], 0x11);
    EXPECT_EQ(buffer[1], 0x22);
    EXPECT_EQ(ss.script.gets, getsBefore) << "pushed-back bytes must not call the transport";
}

TEST(Stream, PushBackBytesComeBeforeTransportBytesInOrder) {
    ScriptStream ss;
    ss.script.Bytes_({0x01, 0x02, 0x03});
    uint8_t buffer[8];
    // The three bytes go back into the stream; the two queued next complete a read of five, stored
    // bytes first.
    EXPECT_EQ(aStream_Read(ss.stream, buffer, 5), aErrNotReady);
    ss.script.Bytes_({0x04, 0x05});
    ASSERT_EQ(aStream_Read(ss.stream, buffer, 5), aErrNone);
    EXPECT_EQ(Bytes(buffer, buffer + 5), (Bytes{1, 2, 3, 4, 5}));
}

TEST(Stream, PushBackBufferGrowsAndKeepsOrder) {
    // 1500 bytes pushed back force two growth steps of the 512-byte buffer,
    // after the ring has wrapped once.
    ScriptStream ss;
    ss.script.Bytes_({0xA0, 0xA1, 0xA2});
    uint8_t small[4];
    ASSERT_EQ(aStream_Read(ss.stream, small, 4), aErrNotReady);
    // Two of the three stored bytes are taken, so 0xA2 stays and the ring's read index is no
    // longer zero when the buffer grows.
    ASSERT_EQ(aStream_Read(ss.stream, small, 2), aErrNone);  // ring read index now at 2
    Bytes data(1500);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
    ss.script.Bytes_(data);
    Bytes buffer(1600);
    // 1600 wanted but only 1501 available (0xA2 plus the 1500 new bytes), so the read gives
    // aErrNotReady and stores them all.
    ASSERT_EQ(aStream_Read(ss.stream, buffer.data(), buffer.size()), aErrNotReady);
    Bytes expected = {0xA2};
    expected.insert(expected.end(), data.begin(), data.end());
    Bytes out(expected.size());
    // Asking for exactly the 1501 stored bytes must return them in arrival order from the grown
    // buffer.
    ASSERT_EQ(aStream_Read(ss.stream, out.data(), out.size()), aErrNone);
    EXPECT_EQ(out, expected);
}

TEST(Stream, ReadEndAndFailureCodes) {
    {
        // End of data: the bytes before the end are copied, the code returned.
        ScriptStream ss;
        ss.script.Bytes_({0x31, 0x32});
        ss.script.whenEmpty = aErrEOF;
        uint8_t buffer[4] = {0, 0, 0xEE, 0xEE};
        // Two bytes arrive, then the end; aErrEOF copies what arrived and leaves the rest of the
        // buffer, here buffer[2], as it was.
        EXPECT_EQ(aStream_Read(ss.stream, buffer, 4), aErrEOF);
        EXPECT_EQ(buffer[0], 0x31);
        EXPECT_EQ(buffer[1], 0x32);
        EXPECT_EQ(buffer[2], 0xEE);
    }
    {
        // Any other failure is returned and the bytes taken are lost.
        ScriptStream ss;
        ss.script.Bytes_({0x31});
        ss.script.Code(aErrIO);
        ss.script.Bytes_({0x33});
        uint8_t buffer[2] = {0xEE, 0xEE};
        // The get fails after 0x31 was taken: the error is returned, 0x31 is neither copied nor
        // kept, and the 0x33 queued behind the failure waits for the next read.
        EXPECT_EQ(aStream_Read(ss.stream, buffer, 2), aErrIO);
        EXPECT_EQ(buffer[0], 0xEE);
        ASSERT_EQ(aStream_Read(ss.stream, buffer, 1), aErrNone);
        EXPECT_EQ(buffer[0], 0x33);
    }
}

TEST(Stream, ArgumentAndModeErrors) {
    ScriptStream full;
    ScriptStream noGet(true, false, true);
    // Has a get but neither put nor write, so a write has no way out and gives aErrMode; as a
    // flush destination it fails the same way.
    ScriptStream writeOnlyNone(false, true, false);
    uint8_t b = 0;
    EXPECT_EQ(aStream_Read(nullptr, &b, 1), aErrParam);
    EXPECT_EQ(aStream_Read(full.stream, nullptr, 1), aErrParam);
    EXPECT_EQ(aStream_Read(noGet.stream, &b, 1), aErrMode);
    EXPECT_EQ(aStream_Write(nullptr, &b, 1), aErrParam);
    EXPECT_EQ(aStream_Write(full.stream, nullptr, 1), aErrParam);
    EXPECT_EQ(aStream_Write(writeOnlyNone.stream, &b, 1), aErrMode);
    EXPECT_EQ(aStreamBufferChar(nullptr, 1), aErrParam);
    const uint8_t delim = 0;
    size_t count = 0;
    // A record read needs a delimiter of at least one byte; a null pointer or a zero length is a
    // parameter error.
    EXPECT_EQ(aStream_ReadRecord(full.stream, &b, &count, 1, nullptr, 1), aErrParam);
    EXPECT_EQ(aStream_ReadRecord(full.stream, &b, &count, 1, &delim, 0), aErrParam);
    EXPECT_EQ(aStream_WriteRecord(full.stream, &b, 1, &delim, 0), aErrParam);
    EXPECT_EQ(aStream_WriteRecord(full.stream, nullptr, 1, &delim, 1), aErrParam);
    EXPECT_EQ(aStream_Flush(full.stream, nullptr), aErrParam);
    // Flush needs a source that can get and a destination that can put or write; missing either is
    // aErrMode, not aErrParam.
    EXPECT_EQ(aStream_Flush(noGet.stream, full.stream), aErrMode);
    EXPECT_EQ(aStream_Flush(full.stream, writeOnlyNone.stream), aErrMode);
}

TEST(Stream, WriteUsesPutForOneByteAndOneWriteForARun) {
    ScriptStream ss;
    const uint8_t data[5] = {1, 2, 3, 4, 5};
    // A single byte goes through put; any longer run goes through one write call, as the recorded
    // sizes 2 and 5 show.
    ASSERT_EQ(aStream_Write(ss.stream, data, 1), aErrNone);
    EXPECT_EQ(ss.script.puts, 1);
    EXPECT_EQ(ss.script.writes, 0);
    ASSERT_EQ(aStream_Write(ss.stream, data, 2), aErrNone);
    EXPECT_EQ(ss.script.writes, 1);
    ASSERT_EQ(aStream_Write(ss.stream, data, 5), aErrNone);
    EXPECT_EQ(ss.script.writes, 2);
    EXPECT_EQ(ss.script.writeSizes, (std::vector<size_t>{2, 5}));
    EXPECT_EQ(ss.script.written, (Bytes{1, 1, 2, 1, 2, 3, 4, 5}));
}

TEST(Stream, WriteWithoutWriteProcPutsEachByteUntilOneFails) {
    // Without a write procedure each byte is put in turn; with putFailAt = 2, bytes 1 and 2 are
    // written, the third put fails with aErrIO and the last two are not tried.
    ScriptStream ss(false);
    ss.script.putFailAt = 2;
    const uint8_t data[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(aStream_Write(ss.stream, data, 5), aErrIO);
    EXPECT_EQ(ss.script.puts, 3) << "no put after the first failure";
    EXPECT_EQ(ss.script.written, (Bytes{1, 2}));
}

// Without the "more follows" procedures a write with "more" is a plain write
// and a push does nothing; with them, both reach their procedures.
TEST(Stream, WriteMoreAndPushUseTheirProceduresOrFallBack) {
    // Marks its calls apart from ScriptWrite: writes are recorded as 1000 plus the length, and a
    // push adds 100 to gets, which this test never reads through, so gets of 100 means exactly one
    // push.
    struct More {
        static aErr write(const uint8_t* data, size_t length, void* ref) {
            Script* s = static_cast<Script*>(ref);
            s->writeSizes.push_back(1000 + length);  // told apart from plain writes
            s->written.insert(s->written.end(), data, data + length);
            return aErrNone;
        }
        static aErr push(void* ref) {
            static_cast<Script*>(ref)->gets += 100;
            return aErrIO;
        }
    };
    const uint8_t data[3] = {7, 8, 9};
    ScriptStream plain;
    // Without more procedures WriteMore falls back to a plain write (size 3 recorded) and Push
    // does nothing and succeeds.
    EXPECT_EQ(aStream_WriteMore(plain.stream, data, 3), aErrNone);
    EXPECT_EQ(aStream_Push(plain.stream), aErrNone);
    EXPECT_EQ(plain.script.writeSizes, (std::vector<size_t>{3}));

    ScriptStream able;
    // The two more procedures are set together or not at all; giving only one is refused with
    // aErrParam.
    EXPECT_EQ(aStream_SetMoreProcs(able.stream, More::write, nullptr), aErrParam);
    EXPECT_EQ(aStream_SetMoreProcs(able.stream, nullptr, More::push), aErrParam);
    ASSERT_EQ(aStream_SetMoreProcs(able.stream, More::write, More::push), aErrNone);
    EXPECT_EQ(aStream_WriteMore(able.stream, data, 3), aErrNone);
    // A WriteMore of zero bytes calls no procedure, so writeSizes gets only 1003 from the call
    // above and 2 from the plain write below.
    EXPECT_EQ(aStream_WriteMore(able.stream, data, 0), aErrNone);  // nothing to hold
    EXPECT_EQ(aStream_Write(able.stream, data, 2), aErrNone);
    EXPECT_EQ(aStream_Push(able.stream), aErrIO) << "the push's failure is returned";
    EXPECT_EQ(able.script.writeSizes, (std::vector<size_t>{1003, 2}));
    EXPECT_EQ(able.script.written, (Bytes{7, 8, 9, 7, 8}));
    EXPECT_EQ(able.script.gets, 100);

    // Clearing both procedures returns to the fallback, so Push succeeds again without calling
    // More::push.
    ASSERT_EQ(aStream_SetMoreProcs(able.stream, nullptr, nullptr), aErrNone);
    EXPECT_EQ(aStream_Push(able.stream), aErrNone);
    EXPECT_EQ(aStream_SetMoreProcs(nullptr, More::write, More::push), aErrParam);
    EXPECT_EQ(aStream_WriteMore(nullptr, data, 1), aErrParam);
    EXPECT_EQ(aStream_WriteMore(able.stream, nullptr, 1), aErrParam);
    EXPECT_EQ(aStream_Push(nullptr), aErrParam);
}

TEST(Stream, CStringRoundTripOverMemoryPair) {
    aStream* a = nullptr;
    aStream* b = nullptr;
    ASSERT_EQ(aStream_CreateMemoryPair(&a, &b, 0), aErrNone);
    ASSERT_EQ(aStream_WriteCString(a, "ab"), aErrNone);
    // WriteCString writes the terminating NUL too, so "ab" leaves three bytes pending.
    EXPECT_EQ(aStream_MemoryPending(a), 3u);  // a, b and the NUL
    char text[3] = {'x', 'x', 'x'};
    // A three-byte buffer holds two characters and the terminator, so the read stops at "ab" and
    // leaves the NUL that was written.
    ASSERT_EQ(aStream_ReadCString(b, text, sizeof(text)), aErrNone);
    EXPECT_STREQ(text, "ab");
    // Two bytes filled the record, so its NUL is still waiting.
    uint8_t left = 0xEE;
    ASSERT_EQ(aStream_Read(b, &left, 1), aErrNone);
    EXPECT_EQ(left, 0);

    ASSERT_EQ(aStream_WriteCStringRecord(a, "hello", "\r\n"), aErrNone);
    char line[16];
    // Reads up to the "\r\n" delimiter and consumes it; the NUL that WriteCStringRecord wrote
    // after the delimiter text is left behind.
    ASSERT_EQ(aStream_ReadCStringRecord(b, line, sizeof(line), "\r\n"), aErrNone);
    EXPECT_STREQ(line, "hello");
    uint8_t nul = 0xEE;
    ASSERT_EQ(aStream_Read(b, &nul, 1), aErrNone);
    EXPECT_EQ(nul, 0) << "the delimiter text is written with its NUL";
    aStream_Destroy(&a);
    aStream_Destroy(&b);
}

TEST(Stream, ReadRecordCases) {
    const uint8_t nl = '\n';
    const uint8_t crlf[2] = {'\r', '\n'};
    struct Case {
        const char* name;
        std::string input;
        const uint8_t* delimiter;
        size_t delimiterLength;
        size_t size;
        aErr whenEmpty;
        aErr result;
        std::string record;
        std::string rest;  // what the next reads give
    };
    // Each case queues input, reads one record of at most size bytes, then drains the rest. In the
    // split case, 'a' is data, '\r' might start "\r\n", but 'x' is not '\n', so '\r' counts as
    // data, the two-byte buffer is full with "a\r" and 'x' stays for the next read.
    const std::vector<Case> cases = {
        {"delimited", "abc\nde", &nl, 1, 16, aErrNotReady, aErrNone, "abc", "de"},
        {"full buffer ends the record", "abcdef\n", &nl, 1, 4, aErrNotReady, aErrNone, "abcd",
         "ef\n"},
        {"empty record", "\nx", &nl, 1, 8, aErrNotReady, aErrNone, "", "x"},
        {"end of data after bytes", "ab", &nl, 1, 8, aErrEOF, aErrNone, "ab", ""},
        {"two-byte delimiter", "ab\r\ncd", crlf, 2, 8, aErrNotReady, aErrNone, "ab", "cd"},
        {"partial delimiter is data", "a\r\r\nz", crlf, 2, 8, aErrNotReady, aErrNone, "a\r", "z"},
        {"partial delimiter at a full buffer goes back", "ab\rx", crlf, 2, 2, aErrNotReady,
         aErrNone, "ab", "\rx"},
        {"partial delimiter split by a full buffer", "a\rx", crlf, 2, 2, aErrNotReady, aErrNone,
         "a\r", "x"},
    };
    for (const Case& c : cases) {
        ScriptStream ss;
        ss.script.Bytes_(Bytes(c.input.begin(), c.input.end()));
        ss.script.whenEmpty = c.whenEmpty;
        Bytes buffer(c.size, 0xEE);
        // Starts at 99 so the check proves the read set the count.
        size_t count = 99;
        ASSERT_EQ(aStream_ReadRecord(ss.stream, buffer.data(), &count, c.size, c.delimiter,
                                     c.delimiterLength),
                  c.result)
            << c.name;
        EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + count), c.record) << c.name;
        std::string rest;
        uint8_t b;
        // Reads single bytes until the stream has none; the bound of 32 stops a stream that keeps
        // giving bytes.
        for (int i = 0; i < 32 && aStream_Read(ss.stream, &b, 1) == aErrNone; ++i) rest += char(b);
        EXPECT_EQ(rest, c.rest) << c.name;
    }
}

TEST(Stream, ReadRecordNotReadyKeepsTheBytesForTheNextCall) {
    ScriptStream ss;
    ss.script.Bytes_({'a', 'b'});
    const uint8_t nl = '\n';
    uint8_t buffer[8];
    size_t count = 0;
    // No delimiter yet: the call reports aErrNotReady and keeps 'a' and 'b' inside the stream, so
    // the second call returns the whole record "abc".
    EXPECT_EQ(aStream_ReadRecord(ss.stream, buffer, &count, sizeof(buffer), &nl, 1), aErrNotReady);
    ss.script.Bytes_({'c', '\n'});
    ASSERT_EQ(aStream_ReadRecord(ss.stream, buffer, &count, sizeof(buffer), &nl, 1), aErrNone);
    EXPECT_EQ(std::string(buffer, buffer + count), "abc");
}

TEST(Stream, FlushCopiesUntilTheSourceStops) {
    ScriptStream source;
    source.script.Bytes_({1, 2, 3});
    source.script.whenEmpty = aErrEOF;
    aStreamBufferChar(source.stream, 0x99);  // not consulted by a flush
    ScriptStream dest;
    // The source's aErrEOF ends the copy as success after all three bytes reached the destination.
    EXPECT_EQ(aStream_Flush(source.stream, dest.stream), aErrNone);
    EXPECT_EQ(dest.script.written, (Bytes{1, 2, 3}));

    ScriptStream failing;
    failing.script.Bytes_({4});
    failing.script.whenEmpty = aErrTimeout;
    // Any other code from the source, here aErrTimeout, ends the flush and is returned.
    EXPECT_EQ(aStream_Flush(failing.stream, dest.stream), aErrTimeout);

    ScriptStream badDest;
    badDest.script.putFailAt = 0;
    ScriptStream more;
    more.script.Bytes_({5, 6});
    // ScriptWrite cannot fail, so the aErrIO comes from the destination's first put: the flush
    // moves bytes through put and stops after taking one byte from the source.
    EXPECT_EQ(aStream_Flush(more.stream, badDest.stream), aErrIO);
    EXPECT_EQ(more.script.gets, 1) << "the copy ends at the destination's failure";
}

class FileStream : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, giving each test its own empty directory.
        char tmpl[] = "/tmp/streamtestXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        // Removes only the data file before rmdir, so a test that leaves any other file there
        // makes rmdir fail and the directory stays.
        std::remove((dir + "/data").c_str());
        rmdir(dir.c_str());
    }
    std::string dir;
};

TEST_F(FileStream, WriteThenReadBack) {
    std::string path = dir + "/data";
    aStream* out = nullptr;
    ASSERT_EQ(aStream_CreateFileOutput(path.c_str(), &out), aErrNone);
    const uint8_t data[] = {'l', 'i', 'n', 'e', '\n', 0x00, 0xFF, 'z'};
    ASSERT_EQ(aStream_Write(out, data, sizeof(data)), aErrNone);
    // The file now holds nine bytes: the eight of data, a NUL and 0xFF among them, then 'l' again.
    ASSERT_EQ(aStream_Write(out, data, 1), aErrNone);
    uint8_t b = 0;
    EXPECT_EQ(aStream_Read(out, &b, 1), aErrMode) << "an output file stream is write-only";
    ASSERT_EQ(aStream_Destroy(&out), aErrNone);

    aStream* in = nullptr;
    ASSERT_EQ(aStream_CreateFileInput(path.c_str(), &in), aErrNone);
    EXPECT_EQ(aStream_Write(in, data, 1), aErrMode) << "an input file stream is read-only";
    const uint8_t nl = '\n';
    uint8_t record[16];
    size_t count = 0;
    ASSERT_EQ(aStream_ReadRecord(in, record, &count, sizeof(record), &nl, 1), aErrNone);
    EXPECT_EQ(std::string(record, record + count), "line");
    uint8_t rest[8] = {};
    // Four bytes remain for eight wanted; aErrEOF still copies them, as for the scripted end of
    // data above.
    EXPECT_EQ(aStream_Read(in, rest, 8), aErrEOF);
    EXPECT_EQ(Bytes(rest, rest + 4), (Bytes{0x00, 0xFF, 'z', 'l'}));
    // At the end with nothing stored, a record read reports the end.
    EXPECT_EQ(aStream_ReadRecord(in, record, &count, sizeof(record), &nl, 1), aErrEOF);
    EXPECT_EQ(aStream_Destroy(&in), aErrNone);
}

TEST_F(FileStream, EveryFailureIsResource) {
    // A non-null start value proves a failed create clears the output pointer.
    aStream* s = reinterpret_cast<aStream*>(0x1);
    EXPECT_EQ(aStream_CreateFileInput((dir + "/missing").c_str(), &s), aErrResource);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(aStream_CreateFileInput(nullptr, &s), aErrResource);
    // Even a null output pointer reports aErrResource rather than aErrParam.
    EXPECT_EQ(aStream_CreateFileInput((dir + "/data").c_str(), nullptr), aErrResource);
    EXPECT_EQ(aStream_CreateFileOutput((dir + "/no/such/dir").c_str(), &s), aErrResource);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(aStream_CreateFileOutput(nullptr, &s), aErrResource);
}

}  // namespace
