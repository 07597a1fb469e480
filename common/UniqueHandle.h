#pragma once
// One owner for every kind of handle: movable, so that a function can return one, and
// closing what it holds exactly once. Each kind is one line:
//
//     using UniqueRegKey = UniqueHandle<HKEY, RegCloseKey>;
//     using UniqueInternet = UniqueHandle<HINTERNET, WinHttpCloseHandle>;
//
// Close is the function that releases a handle; its result is ignored. Invalid is the
// value that holds nothing: nullptr (the default) for pointer handles, or a number:
// INVALID_SOCKET, or -1 for INVALID_HANDLE_VALUE, which is no constant expression.
#include <cstdint>
#include <type_traits>
#include <utility>

template <typename Handle, auto Close, auto Invalid = nullptr> class UniqueHandle {
public:
    static Handle InvalidValue() noexcept
    {
        if constexpr (std::is_null_pointer_v<decltype(Invalid)>) {
            static_assert(std::is_pointer_v<Handle>, "a handle that is no pointer needs its invalid value");
            return nullptr;
        } else if constexpr (std::is_pointer_v<Handle>) {
            return reinterpret_cast<Handle>(static_cast<std::intptr_t>(Invalid));
        } else {
            return static_cast<Handle>(Invalid);
        }
    }

    UniqueHandle() noexcept = default;
    explicit UniqueHandle(Handle owned) noexcept : value(owned) {}
    UniqueHandle(UniqueHandle&& other) noexcept : value(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept
    {
        reset(other.release());
        return *this;
    }
    ~UniqueHandle() { reset(); }

    Handle get() const noexcept { return value; }
    bool valid() const noexcept { return value != InvalidValue(); }
    explicit operator bool() const noexcept { return valid(); }

    // Closes what is held and holds replacement instead.
    void reset(Handle replacement = InvalidValue()) noexcept
    {
        const Handle old = std::exchange(value, replacement);
        if (old != InvalidValue()) Close(old);
    }
    // Gives the handle up without closing it: the caller owns it now.
    [[nodiscard]] Handle release() noexcept { return std::exchange(value, InvalidValue()); }
    // For the calls that hand out a new handle through a pointer: closes what is held
    // and tells where the new one goes.
    Handle* put() noexcept
    {
        reset();
        return &value;
    }

private:
    Handle value = InvalidValue();
};

// The second half of a start/clean-up pair that has no handle (WSAStartup and
// WSACleanup): calls Fn once at the end, if it was armed and not released.
template <auto Fn> class UniqueCall {
public:
    UniqueCall() noexcept = default;
    explicit UniqueCall(bool armed) noexcept : armed(armed) {}
    UniqueCall(UniqueCall&& other) noexcept : armed(std::exchange(other.armed, false)) {}
    UniqueCall& operator=(UniqueCall&& other) noexcept
    {
        if (this != &other) {
            reset();
            armed = std::exchange(other.armed, false);
        }
        return *this;
    }
    ~UniqueCall() { reset(); }

    explicit operator bool() const noexcept { return armed; }
    // Makes the call now, if it is still due.
    void reset() noexcept
    {
        if (std::exchange(armed, false)) Fn();
    }
    // The call is no longer due.
    void release() noexcept { armed = false; }

private:
    bool armed = false;
};
