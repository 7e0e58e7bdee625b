// Captures what is written to std::cout (program lines and console log lines) while it lives.
// The simulator's event thread may log while the test thread does, so the capturing buffer
// serialises its writers.
#pragma once

#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

class StdoutCapture {
  public:
    StdoutCapture() : mOld(std::cout.rdbuf(&mBuffer)) {}
    ~StdoutCapture() { std::cout.rdbuf(mOld); }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    std::string Text() const { return mBuffer.Text(); }
    bool Has(const std::string& text) const { return Text().find(text) != std::string::npos; }

  private:
    class LockedBuffer : public std::streambuf {
      public:
        std::string Text() const {
            std::lock_guard<std::mutex> lock(mMutex);
            return mText;
        }

      protected:
        std::streamsize xsputn(const char* s, std::streamsize n) override {
            std::lock_guard<std::mutex> lock(mMutex);
            mText.append(s, static_cast<std::size_t>(n));
            return n;
        }
        int_type overflow(int_type c) override {
            if (!traits_type::eq_int_type(c, traits_type::eof())) {
                std::lock_guard<std::mutex> lock(mMutex);
                mText.push_back(traits_type::to_char_type(c));
            }
            return traits_type::not_eof(c);
        }

      private:
        mutable std::mutex mMutex;
        std::string mText;
    };

    LockedBuffer mBuffer;
    std::streambuf* mOld;
};
