// The aStream record, its push-back buffer, the generic read/write helpers
// and the file streams.
#include "aStream.h"

#include <cstdlib>
#include <cstring>

#include "aFile.h"

// The check word marks a live record, the procedures and reference are fixed at creation except
// for the two optional ones, and the push-back fields form a ring of pbCapacity bytes.
struct aStream {
    // aSTREAM_CHECK from aStream_Create until aStream_Destroy sets it to 0; aVALIDSTREAM tests it
    // before every operation.
    uint16_t checkWord;
    aStreamGetProc getProc;
    aStreamPutProc putProc;
    aStreamWriteProc writeProc;
    aStreamDeleteProc deleteProc;
    // Optional: writes the transport may hold back, and their push.
    aStreamWriteMoreProc writeMoreProc;
    aStreamPushProc pushProc;
    // Handed to every procedure; released only by deleteProc in aStream_Destroy.
    void* reference;
    // Push-back ring buffer; nullptr until the first byte is pushed back.
    uint8_t* pbBuffer;
    // Bytes currently held; while it is above 0 no transport read happens.
    size_t pbCount;
    size_t pbCapacity;
    // Index of the oldest held byte, the next one a read returns; moves forward modulo pbCapacity.
    size_t pbRead;
    // Index where the next appended byte goes, modulo pbCapacity.
    size_t pbWrite;
};

namespace {

// Reads that ask for at most this many bytes use a buffer on the stack; the
// link engine reads one byte at a time.
constexpr size_t kStackReadSize = 64;

// Makes room for one more byte: the buffer is created at aSTREAMBUFCHUNK
// bytes and grows by aSTREAMBUFCHUNK once it holds capacity - 1 bytes, its
// contents laid out again oldest first.
aErr sEnsureRoom(aStream* s) {
    if (!s->pbBuffer) {
        s->pbBuffer = static_cast<uint8_t*>(malloc(aSTREAMBUFCHUNK));
        if (!s->pbBuffer) return aErrMemory;
        s->pbCapacity = aSTREAMBUFCHUNK;
        s->pbCount = s->pbRead = s->pbWrite = 0;
        return aErrNone;
    }
    // Growing at capacity - 1 rather than at capacity means the byte about to be added always
    // leaves at least one slot free.
    if (s->pbCount < s->pbCapacity - 1) return aErrNone;
    size_t newCapacity = s->pbCapacity + aSTREAMBUFCHUNK;
    uint8_t* grown = static_cast<uint8_t*>(malloc(newCapacity));
    if (!grown) return aErrMemory;
    // Unwraps the ring into the new buffer: with capacity 512, pbRead 500 and 511 bytes held, old
    // slots 500..511 land in 0..11 and old slots 0..498 in 12..510.
    for (size_t i = 0; i < s->pbCount; ++i) grown[i] = s->pbBuffer[(s->pbRead + i) % s->pbCapacity];
    free(s->pbBuffer);
    s->pbBuffer = grown;
    s->pbCapacity = newCapacity;
    s->pbRead = 0;
    s->pbWrite = s->pbCount;
    return aErrNone;
}

// Puts a byte in front of the push-back buffer, so that it is the next one
// out. Used to return bytes that were taken but belong to the next read.
aErr sPushFront(aStream* s, uint8_t byte) {
    aErr err = sEnsureRoom(s);
    if (err != aErrNone) return err;
    // Adding pbCapacity - 1 steps back one slot without unsigned underflow: pbRead 0 with capacity
    // 512 becomes 511.
    s->pbRead = (s->pbRead + s->pbCapacity - 1) % s->pbCapacity;
    s->pbBuffer[s->pbRead] = byte;
    s->pbCount++;
    return aErrNone;
}

// One byte: from the push-back buffer while it holds any, else the transport.
aErr sNextByte(aStream* s, uint8_t* out) {
    if (s->pbCount > 0) {
        *out = s->pbBuffer[s->pbRead];
        s->pbRead = (s->pbRead + 1) % s->pbCapacity;
        s->pbCount--;
        return aErrNone;
    }
    // The transport is asked only once the push-back buffer is empty, which aStream_Read relies on
    // when it appends unfinished bytes.
    return s->getProc(out, s->reference);
}

// Appends at the back through aStreamBufferChar, so the bytes come out after anything already held
// and in their given order. On the first failure it stops, and the bytes already appended stay
// buffered.
aErr sPushBackRun(aStream* s, const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        aErr err = aStreamBufferChar(s, bytes[i]);
        if (err != aErrNone) return err;
    }
    return aErrNone;
}

}  // namespace

aStream* aStream_Create(aStreamGetProc getProc, aStreamPutProc putProc, aStreamWriteProc writeProc,
                        aStreamDeleteProc deleteProc, void* reference) {
    // calloc leaves the optional procedures nullptr and the push-back buffer absent until the
    // first byte is pushed back.
    aStream* s = static_cast<aStream*>(calloc(1, sizeof(aStream)));
    if (!s) return nullptr;
    s->getProc = getProc;
    s->putProc = putProc;
    s->writeProc = writeProc;
    s->deleteProc = deleteProc;
    s->reference = reference;
    s->checkWord = aSTREAM_CHECK;
    return s;
}

bool aVALIDSTREAM(const aStream* stream) {
    return stream != nullptr && stream->checkWord == aSTREAM_CHECK;
}

// *stream is cleared before the validity check, so the caller's pointer is nulled even when
// aErrParam is returned.
aErr aStream_Destroy(aStream** stream) {
    if (!stream) return aErrParam;
    aStream* s = *stream;
    *stream = nullptr;
    if (!aVALIDSTREAM(s)) return aErrParam;
    aErr err = aErrNone;
    if (s->deleteProc) err = s->deleteProc(s->reference);
    free(s->pbBuffer);
    s->checkWord = 0;
    free(s);
    return err;
}

// The getProc doubles as the transport's identity: only the transport that made the stream gets
// its reference back.
void* aStream_TransportReference(const aStream* stream, aStreamGetProc getProc) {
    if (!aVALIDSTREAM(stream) || stream->getProc != getProc) return nullptr;
    return stream->reference;
}

// Appends at the back, so bytes pushed this way come out in push order after those already held.
aErr aStreamBufferChar(aStream* stream, uint8_t byte) {
    if (!aVALIDSTREAM(stream)) return aErrParam;
    aErr err = sEnsureRoom(stream);
    if (err != aErrNone) return err;
    stream->pbBuffer[stream->pbWrite] = byte;
    stream->pbWrite = (stream->pbWrite + 1) % stream->pbCapacity;
    stream->pbCount++;
    return aErrNone;
}

// Bytes are gathered in a scratch buffer, so the caller's buffer is written only on aErrNone or
// aErrEOF.
aErr aStream_Read(aStream* stream, uint8_t* buffer, size_t length) {
    if (!aVALIDSTREAM(stream) || !buffer) return aErrParam;
    if (!stream->getProc) return aErrMode;
    if (length == 0) return aErrNone;

    uint8_t stackBuffer[kStackReadSize];
    uint8_t* taken = stackBuffer;
    // Reads above 64 bytes need heap memory; its failure is reported as aErrResource before
    // anything is taken.
    if (length > kStackReadSize) {
        taken = static_cast<uint8_t*>(malloc(length));
        if (!taken) return aErrResource;
    }

    size_t count = 0;
    aErr err = aErrNone;
    // Stops at the first code other than aErrNone; count is then the number of bytes taken.
    while (count < length) {
        err = sNextByte(stream, &taken[count]);
        if (err != aErrNone) break;
        count++;
    }

    if (err == aErrNotReady) {
        // The transport ran dry mid-read: keep what was taken for next time.
        // The push-back buffer is empty here (the transport is only asked
        // once it is), so appending keeps the bytes in order.
        aErr pushErr = sPushBackRun(stream, taken, count);
        if (pushErr != aErrNone) err = pushErr;
    } else if (err == aErrNone || err == aErrEOF) {
        // On aErrEOF only the bytes before the end are copied: asking for 10 with 4 left fills
        // buffer[0..3].
        memcpy(buffer, taken, count);
    }

    if (taken != stackBuffer) free(taken);
    return err;
}

aErr aStream_Write(aStream* stream, const uint8_t* data, size_t length) {
    if (!aVALIDSTREAM(stream) || !data) return aErrParam;
    if (!stream->writeProc && !stream->putProc) return aErrMode;
    if (length == 0) return aErrNone;
    // A single byte goes through putProc when the stream has one; anything longer goes as one
    // writeProc call. With only writeProc, even one byte uses it.
    if (stream->writeProc && (length > 1 || !stream->putProc)) {
        return stream->writeProc(data, length, stream->reference);
    }
    for (size_t i = 0; i < length; ++i) {
        aErr err = stream->putProc(&data[i], stream->reference);
        if (err != aErrNone) return err;
    }
    return aErrNone;
}

aErr aStream_SetMoreProcs(aStream* stream, aStreamWriteMoreProc writeMoreProc,
                          aStreamPushProc pushProc) {
    // Comparing the two null tests rejects exactly the case where one procedure is given without
    // the other.
    if (!aVALIDSTREAM(stream) || (writeMoreProc == nullptr) != (pushProc == nullptr)) {
        return aErrParam;
    }
    stream->writeMoreProc = writeMoreProc;
    stream->pushProc = pushProc;
    return aErrNone;
}

aErr aStream_WriteMore(aStream* stream, const uint8_t* data, size_t length) {
    if (!aVALIDSTREAM(stream) || !data) return aErrParam;
    // Without writeMoreProc, or for zero bytes, this is a plain write, which also sends anything
    // held back earlier.
    if (!stream->writeMoreProc || length == 0) return aStream_Write(stream, data, length);
    return stream->writeMoreProc(data, length, stream->reference);
}

aErr aStream_Push(aStream* stream) {
    if (!aVALIDSTREAM(stream)) return aErrParam;
    return stream->pushProc ? stream->pushProc(stream->reference) : aErrNone;
}

aErr aStream_ReadRecord(aStream* stream, uint8_t* buffer, size_t* count, size_t size,
                        const uint8_t* delimiter, size_t delimiterLength) {
    if (!aVALIDSTREAM(stream) || !buffer || !delimiter || delimiterLength == 0 || size == 0) {
        return aErrParam;
    }
    if (!stream->getProc) return aErrMode;
    // work holds the record until it is complete, so buffer and *count change only on aErrNone;
    // matched counts leading delimiter bytes seen in a row.
    uint8_t* work = static_cast<uint8_t*>(malloc(size));
    if (!work) return aErrResource;

    size_t stored = 0;
    size_t matched = 0;  // delimiter bytes matched so far
    bool done = false;
    aErr err = aErrNone;
    while (!done) {
        uint8_t byte = 0;
        // Reading through aStream_Read takes pushed-back bytes before the transport.
        err = aStream_Read(stream, &byte, 1);
        // Every byte taken has been consumed from the push-back buffer first, so it is empty here
        // and appending restores the original order: stored data, then the partial delimiter.
        if (err == aErrNotReady) {
            // Give back everything taken for this record, in order.
            aErr pushErr = sPushBackRun(stream, work, stored);
            if (pushErr == aErrNone) pushErr = sPushBackRun(stream, delimiter, matched);
            if (pushErr != aErrNone) err = pushErr;
            break;
        }
        // With delimiter CR LF and input "ab" CR then end, "ab" plus the matched CR become the
        // record and aErrNone is returned with count 3.
        if (err == aErrEOF) {
            // A partly matched delimiter at the end is data.
            for (size_t i = 0; i < matched && stored < size; ++i) work[stored++] = delimiter[i];
            // Nothing stored: the end of data itself is reported as aErrEOF.
            if (stored > 0) err = aErrNone;
            break;
        }
        if (err != aErrNone) break;

        if (byte == delimiter[matched]) {
            if (++matched == delimiterLength) done = true;
            continue;
        }
        if (matched > 0) {
            // A partial delimiter followed by another byte: the matched bytes
            // are data. Whatever does not fit goes back in front of the
            // stream for the next record, and the new byte is matched afresh.
            size_t i = 0;
            while (i < matched && stored < size) work[stored++] = delimiter[i++];
            // The record filled up while spilling the partial delimiter: the new byte, then the
            // unstored delimiter bytes from last to first, are pushed to the front. With delimiter
            // "xyz", size 3, "ab" stored, "xy" matched and then 'q', the record is "abx" and the
            // next read sees 'y' then 'q'.
            if (stored == size) {
                aErr pushErr = sPushFront(stream, byte);
                while (pushErr == aErrNone && i < matched) {
                    pushErr = sPushFront(stream, delimiter[matched - 1]);
                    --matched;
                }
                if (pushErr != aErrNone) err = pushErr;
                done = true;
                continue;
            }
            matched = 0;
            if (byte == delimiter[0]) {
                if (++matched == delimiterLength) done = true;
                continue;
            }
        }
        // A record that fills to size ends without a delimiter; any delimiter that follows stays
        // in the stream for the next read.
        work[stored++] = byte;
        if (stored == size) done = true;
    }

    if (err == aErrNone) {
        memcpy(buffer, work, stored);
        if (count) *count = stored;
    }
    free(work);
    return err;
}

aErr aStream_WriteRecord(aStream* stream, const uint8_t* data, size_t length,
                         const uint8_t* delimiter, size_t delimiterLength) {
    if (!aVALIDSTREAM(stream) || !data || !delimiter || delimiterLength == 0) return aErrParam;
    // Zero bytes of data write nothing, so only the delimiter goes out.
    aErr err = aStream_Write(stream, data, length);
    if (err != aErrNone) return err;
    return aStream_Write(stream, delimiter, delimiterLength);
}

aErr aStream_ReadCString(aStream* stream, char* buffer, size_t size) {
    static const uint8_t nul = 0;
    // size - 1 leaves room for the terminator; below 2 the record size would be 0, which
    // aStream_ReadRecord rejects.
    if (!buffer || size < 2) return aErrParam;
    size_t count = 0;
    aErr err =
        aStream_ReadRecord(stream, reinterpret_cast<uint8_t*>(buffer), &count, size - 1, &nul, 1);
    if (err == aErrNone) buffer[count] = '\0';
    return err;
}

aErr aStream_WriteCString(aStream* stream, const char* text) {
    if (!text) return aErrParam;
    static const uint8_t nul = 0;
    return aStream_WriteRecord(stream, reinterpret_cast<const uint8_t*>(text), strlen(text), &nul,
                               1);
}

aErr aStream_ReadCStringRecord(aStream* stream, char* buffer, size_t size,
                               const char* delimiterText) {
    if (!buffer || size < 2 || !delimiterText) return aErrParam;
    size_t count = 0;
    aErr err =
        aStream_ReadRecord(stream, reinterpret_cast<uint8_t*>(buffer), &count, size - 1,
                           reinterpret_cast<const uint8_t*>(delimiterText), strlen(delimiterText));
    if (err == aErrNone) buffer[count] = '\0';
    return err;
}

aErr aStream_WriteCStringRecord(aStream* stream, const char* text, const char* delimiterText) {
    if (!text || !delimiterText) return aErrParam;
    return aStream_WriteRecord(stream, reinterpret_cast<const uint8_t*>(text), strlen(text),
                               reinterpret_cast<const uint8_t*>(delimiterText),
                               strlen(delimiterText) + 1);
}

aErr aStream_Flush(aStream* source, aStream* destination) {
    if (!aVALIDSTREAM(source) || !aVALIDSTREAM(destination)) return aErrParam;
    if (!source->getProc || !destination->putProc) return aErrMode;
    for (;;) {
        uint8_t byte = 0;
        // The source's getProc is called directly, so bytes in its push-back buffer are skipped;
        // aErrNotReady from the source ends the copy with that code.
        aErr err = source->getProc(&byte, source->reference);
        if (err == aErrEOF) return aErrNone;
        if (err != aErrNone) return err;
        err = destination->putProc(&byte, destination->reference);
        if (err != aErrNone) return err;
    }
}

// ---- File streams ----------------------------------------------------------

namespace {

aErr sFileGet(uint8_t* out, void* reference) {
    size_t count = 0;
    aErr err = aFile_Read(static_cast<aFile*>(reference), out, 1, &count);
    // A successful read of zero bytes is the file's end.
    if (err == aErrNone && count == 0) return aErrEOF;
    return err;
}

aErr sFileWrite(const uint8_t* data, size_t length, void* reference) {
    return aFile_Write(static_cast<aFile*>(reference), data, length, nullptr);
}

aErr sFilePut(const uint8_t* byte, void* reference) {
    return sFileWrite(byte, 1, reference);
}

aErr sFileDelete(void* reference) {
    aFile* file = static_cast<aFile*>(reference);
    return aFile_Close(&file);
}

aErr sCreateFileStream(const char* path, int mode, aStream** out) {
    // Every failure, a missing output pointer included, is reported as aErrResource.
    if (!out) return aErrResource;
    *out = nullptr;
    if (!path) return aErrResource;
    aFile* file = aFile_Open(path, mode);
    if (!file) return aErrResource;
    // Mode 0 gives a read-only stream; any other mode a write-only one with both putProc and
    // writeProc.
    aStream* s = mode == 0 ? aStream_Create(sFileGet, nullptr, nullptr, sFileDelete, file)
                           : aStream_Create(nullptr, sFilePut, sFileWrite, sFileDelete, file);
    // The stream never took the file, so it is closed here.
    if (!s) {
        aFile_Close(&file);
        return aErrResource;
    }
    *out = s;
    return aErrNone;
}

}  // namespace

aErr aStream_CreateFileInput(const char* path, aStream** out) {
    return sCreateFileStream(path, 0, out);
}

aErr aStream_CreateFileOutput(const char* path, aStream** out) {
    return sCreateFileStream(path, 1, out);
}
