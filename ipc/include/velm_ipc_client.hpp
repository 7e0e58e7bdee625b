// velm_ipc_client.hpp - C++17 face of the client API (velm_ipc_client.h), header-only: move-only
// owners of a client and of a subscription, payloads passed as views, answers handed back in the
// buffer the C API allocated (no copy of its own), handlers as any callable, commands and events
// as the header's names or as plain numbers. Throws nothing.
//
// Threads and lifetimes are those of the C API: handlers run on the library's threads; a client or
// subscription given up (destroyed or assigned over) waits for its calls and handlers to end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "velm_ipc_client.h"

namespace norv::ipc {

namespace detail {
// Plain numbers stand for commands and events; bool and character types do not.
template <class I>
constexpr bool kNumber =
    std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char> &&
    !std::is_same_v<I, wchar_t> && !std::is_same_v<I, char16_t> && !std::is_same_v<I, char32_t>;
template <class I>
using IfNumber = std::enable_if_t<kNumber<I>, int>;

// 0 <= value <= max, without the value being cut to a narrower type first.
template <class I>
constexpr bool in_range(I value, unsigned max) {
    if constexpr (std::is_signed_v<I>) {
        return value >= 0 && static_cast<unsigned long long>(value) <= max;
    } else {
        return static_cast<unsigned long long>(value) <= max;
    }
}
}  // namespace detail

// The numbers the plain forms take: commands 0..NORV_IPC_SVC_MAX_CMD (what the command table
// holds), events 0..NORV_IPC_EVENT_MAX - 1 (the header's ranges). Others are refused with
// NORV_STATUS_INVALID_PARAMETER before anything is sent or subscribed.
constexpr unsigned kMaxCommand = NORV_IPC_SVC_MAX_CMD;
constexpr unsigned kMaxEvent = NORV_IPC_EVENT_MAX - 1;

// A view of request or event bytes: from a string_view, or from a pointer and a length.
struct ByteView {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;

    constexpr ByteView() = default;
    constexpr ByteView(const std::uint8_t* bytes, std::size_t length) : data(bytes), size(length) {}
    ByteView(std::string_view text)  // NOLINT(google-explicit-constructor): a view of a view
        : data(reinterpret_cast<const std::uint8_t*>(text.data())), size(text.size()) {}
    // Any contiguous container of bytes (std::vector<std::uint8_t>, std::array, ...).
    template <class C, class = std::enable_if_t<sizeof(*std::declval<const C&>().data()) == 1 &&
                                                !std::is_convertible_v<const C&, std::string_view>>>
    ByteView(const C& bytes)  // NOLINT(google-explicit-constructor)
        : data(reinterpret_cast<const std::uint8_t*>(bytes.data())), size(bytes.size()) {}

    const std::uint8_t* begin() const { return data; }
    const std::uint8_t* end() const { return data + size; }
    std::string_view text() const { return {reinterpret_cast<const char*>(data), size}; }
};

// The outcome of a call: status as NorvIpcClient_Call gives it, and the answer it owns.
class Answer {
  public:
    Answer() = default;
    Answer(norv_statusCode_t status, std::uint8_t answer_status, std::uint8_t* data,
           std::uint32_t size)
        : mStatus(status), mAnswerStatus(answer_status), mData(data), mSize(size) {}

    // NORV_STATUS_OK when an answer arrived (whatever it says), else why none did.
    norv_statusCode_t status() const { return mStatus; }
    explicit operator bool() const { return mStatus == NORV_STATUS_OK; }
    // The service's status for the request: low eight bits of its norv_statusCode_t.
    std::uint8_t answer_status() const { return mAnswerStatus; }
    ByteView bytes() const { return {mData.get(), mSize}; }
    std::string_view text() const { return bytes().text(); }
    std::uint32_t size() const { return mSize; }
    // The payload as the C API hands it out (free it with NorvIpcClient_FreeAnswer).
    std::uint8_t* release() {
        mSize = 0;
        return mData.release();
    }

  private:
    struct Free {
        void operator()(std::uint8_t* data) const { NorvIpcClient_FreeAnswer(data); }
    };
    norv_statusCode_t mStatus = NORV_STATUS_UNINITIALIZED;
    std::uint8_t mAnswerStatus = 0;
    std::unique_ptr<std::uint8_t, Free> mData;
    std::uint32_t mSize = 0;
};

class Client {
  public:
    Client() = default;
    ~Client() { close(); }
    Client(Client&& other) noexcept : mClient(std::exchange(other.mClient, nullptr)) {}
    Client& operator=(Client&& other) noexcept {
        if (this != &other) {
            close();
            mClient = std::exchange(other.mClient, nullptr);
        }
        return *this;
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Dials url (closing what this owned before); NorvIpcClient_Open's status.
    norv_statusCode_t open(const char* url) {
        close();
        return NorvIpcClient_Open(url, &mClient);
    }
    norv_statusCode_t open(const std::string& url) { return open(url.c_str()); }
    bool is_open() const { return mClient != nullptr; }
    void close() { NorvIpcClient_Close(std::exchange(mClient, nullptr)); }
    void set_timeout(std::int32_t timeout_ms) { NorvIpcClient_SetTimeout(mClient, timeout_ms); }

    Answer call(NorvIpc_Command cmd, ByteView request = {}) const {
        if (request.size > NORV_IPC_MAX_MSG_BUF_LEN) {
            return {NORV_STATUS_INVALID_PARAMETER, 0, nullptr, 0};
        }
        std::uint8_t answer_status = 0;
        std::uint8_t* data = nullptr;
        std::uint32_t size = 0;
        const norv_statusCode_t status =
            NorvIpcClient_Call(mClient, cmd, request.data, static_cast<std::uint32_t>(request.size),
                               &answer_status, &data, &size);
        return {status, answer_status, data, size};
    }

    // client.call(44, ...): a service's own command by number.
    template <class I, detail::IfNumber<I> = 0>
    Answer call(I cmd, ByteView request = {}) const {
        if (!detail::in_range(cmd, kMaxCommand)) {
            return {NORV_STATUS_INVALID_PARAMETER, 0, nullptr, 0};
        }
        return call(static_cast<NorvIpc_Command>(cmd), request);
    }

    // done(Answer) runs once on the library's answer thread, unless this returns a failure.
    template <class F>
    norv_statusCode_t call_async(NorvIpc_Command cmd, ByteView request, F&& done) const {
        if (request.size > NORV_IPC_MAX_MSG_BUF_LEN) {
            return NORV_STATUS_INVALID_PARAMETER;
        }
        using Fn = std::decay_t<F>;
        auto* fn = new (std::nothrow) Fn(std::forward<F>(done));
        if (fn == nullptr) {
            return NORV_STATUS_NO_MEMORY;
        }
        const norv_statusCode_t status = NorvIpcClient_CallAsync(
            mClient, cmd, request.data, static_cast<std::uint32_t>(request.size),
            [](norv_statusCode_t result, std::uint8_t answer_status, std::uint8_t* data,
               std::uint32_t size, void* arg) {
                std::unique_ptr<Fn> owned(static_cast<Fn*>(arg));
                (*owned)(Answer(result, answer_status, data, size));
            },
            fn);
        if (status != NORV_STATUS_OK) {
            delete fn;
        }
        return status;
    }

    template <class I, class F, detail::IfNumber<I> = 0>
    norv_statusCode_t call_async(I cmd, ByteView request, F&& done) const {
        if (!detail::in_range(cmd, kMaxCommand)) {
            return NORV_STATUS_INVALID_PARAMETER;
        }
        return call_async(static_cast<NorvIpc_Command>(cmd), request, std::forward<F>(done));
    }

    NorvIpcClient* get() const { return mClient; }

  private:
    NorvIpcClient* mClient = nullptr;
};

class Subscription {
  public:
    Subscription() = default;
    ~Subscription() { unsubscribe(); }
    Subscription(Subscription&& other) noexcept
        : mSub(std::exchange(other.mSub, nullptr)), mHandler(std::move(other.mHandler)) {}
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            unsubscribe();
            mSub = std::exchange(other.mSub, nullptr);
            mHandler = std::move(other.mHandler);
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    // handler(NorvIpc_EventId, ByteView) for each event whose id is in ids (empty: every event);
    // replaces what this owned before. NorvIpcClient_Subscribe's status.
    template <class F>
    norv_statusCode_t subscribe(const char* url, const NorvIpc_EventId* ids, std::size_t n_ids,
                                F&& handler) {
        unsubscribe();
        using Fn = std::decay_t<F>;
        auto owned =
            std::unique_ptr<Holder<Fn>>(new (std::nothrow) Holder<Fn>(std::forward<F>(handler)));
        if (!owned) {
            return NORV_STATUS_NO_MEMORY;
        }
        const norv_statusCode_t status = NorvIpcClient_Subscribe(
            url, ids, n_ids,
            [](NorvIpc_EventId id, const std::uint8_t* data, std::uint32_t size, void* arg) {
                static_cast<Holder<Fn>*>(arg)->fn(id, ByteView(data, size));
            },
            owned.get(), &mSub);
        if (status == NORV_STATUS_OK) {
            mHandler = std::move(owned);
        }
        return status;
    }
    template <class F>
    norv_statusCode_t subscribe(const std::string& url, std::initializer_list<NorvIpc_EventId> ids,
                                F&& handler) {
        return subscribe(url.c_str(), ids.begin(), ids.size(), std::forward<F>(handler));
    }
    // events.subscribe(url, {12, 13}, ...): a service's own events by number. Nothing changes
    // when one is out of range.
    template <class I, class F, detail::IfNumber<I> = 0>
    norv_statusCode_t subscribe(const std::string& url, std::initializer_list<I> ids, F&& handler) {
        std::unique_ptr<NorvIpc_EventId[]> typed(new (std::nothrow)
                                                     NorvIpc_EventId[ids.size() + 1]);
        if (!typed) {
            return NORV_STATUS_NO_MEMORY;
        }
        std::size_t n = 0;
        for (const I id : ids) {
            if (!detail::in_range(id, kMaxEvent)) {
                return NORV_STATUS_INVALID_PARAMETER;
            }
            typed[n++] = static_cast<NorvIpc_EventId>(id);
        }
        return subscribe(url.c_str(), typed.get(), n, std::forward<F>(handler));
    }
    template <class F>
    norv_statusCode_t subscribe(const std::string& url, F&& handler) {
        return subscribe(url.c_str(), nullptr, 0, std::forward<F>(handler));
    }

    bool is_subscribed() const { return mSub != nullptr; }
    // Returns once no handler call runs or will start. Not from this subscription's handler (the
    // handler's callable would go while it runs): use NorvIpcClient_Unsubscribe there.
    void unsubscribe() {
        NorvIpcClient_Unsubscribe(std::exchange(mSub, nullptr));
        mHandler.reset();
    }

  private:
    struct HolderBase {
        virtual ~HolderBase() = default;
    };
    template <class Fn>
    struct Holder : HolderBase {
        template <class G>
        explicit Holder(G&& g) : fn(std::forward<G>(g)) {}
        Fn fn;
    };

    NorvIpcClient_Subscription* mSub = nullptr;
    std::unique_ptr<HolderBase> mHandler;
};

}  // namespace norv::ipc
