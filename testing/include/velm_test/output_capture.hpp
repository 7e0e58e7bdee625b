// The one capture of what a test process writes to std::cout or std::cerr.
//
// Other threads (a logger's worker, the simulated middleware's event thread) write to these
// streams at any moment, also while a test starts or ends a capture. So each stream's buffer is
// replaced once, before main and before any thread exists, by a forwarding buffer that lives as
// long as the process. A capture only tells that buffer, under its mutex, to keep what is written
// instead of passing it on: no stream's buffer pointer changes while threads run, and nothing a
// writer can reach is destroyed while it writes.
//
// Locking: CaptureBuffer::mMutex guards its text, its capture count and its flush count; every
// write, flush and capture operation takes it, none calls out while holding it except to the
// original buffer, which never calls back.
#pragma once

#include <cstddef>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <utility>

namespace velm_test {

namespace detail {

class CaptureBuffer : public std::streambuf {
  public:
    explicit CaptureBuffer(std::streambuf* target) : mTarget(target) {}

    // Starts a capture; returns where its text and flush count begin. Captures may overlap; the
    // text is kept from the first one's start until the last one ends.
    std::pair<std::size_t, int> begin() {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mCaptures++ == 0) {
            mText.clear();
            mSyncs = 0;
        }
        return {mText.size(), mSyncs};
    }
    void end() {
        std::lock_guard<std::mutex> lock(mMutex);
        --mCaptures;
    }
    std::string text_from(std::size_t start) const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mText.substr(start);
    }
    int syncs_from(int start) const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mSyncs - start;
    }

  protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mCaptures == 0) {
            return mTarget->sputn(s, n);
        }
        mText.append(s, static_cast<std::size_t>(n));
        return n;
    }
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) {
            return traits_type::not_eof(c);
        }
        const char ch = traits_type::to_char_type(c);
        return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
    }
    int sync() override {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mCaptures == 0) {
            return mTarget->pubsync();
        }
        ++mSyncs;
        return 0;
    }

  private:
    std::streambuf* const mTarget;
    mutable std::mutex mMutex;
    int mCaptures = 0;
    std::string mText;
    int mSyncs = 0;
};

// Never freed: a thread may still write while the process exits.
inline CaptureBuffer* install(std::ostream& stream) {
    auto* buffer = new CaptureBuffer(stream.rdbuf());
    stream.rdbuf(buffer);
    return buffer;
}

// Initialised before main, while the process has only its main thread.
inline CaptureBuffer* const cout_buffer = install(std::cout);
inline CaptureBuffer* const cerr_buffer = install(std::cerr);

}  // namespace detail

// Keeps what is written to the stream (std::cout or std::cerr) while the object lives, from any
// thread; what is written before or after passes through as usual.
class OutputCapture {
  public:
    explicit OutputCapture(std::ostream& stream = std::cout) : mBuffer(buffer_for(stream)) {
        const auto start = mBuffer->begin();
        mStart = start.first;
        mSyncStart = start.second;
    }
    ~OutputCapture() { mBuffer->end(); }
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    std::string text() const { return mBuffer->text_from(mStart); }
    bool has(const std::string& part) const { return text().find(part) != std::string::npos; }
    // How often the stream was flushed since the capture began.
    int flushes() const { return mBuffer->syncs_from(mSyncStart); }

  private:
    static detail::CaptureBuffer* buffer_for(std::ostream& stream) {
        if (&stream == &std::cout) {
            return detail::cout_buffer;
        }
        if (&stream == &std::cerr) {
            return detail::cerr_buffer;
        }
        throw std::invalid_argument("only std::cout and std::cerr can be captured");
    }

    detail::CaptureBuffer* mBuffer;
    std::size_t mStart = 0;
    int mSyncStart = 0;
};

}  // namespace velm_test
