// One owning handle for every pointer a C library hands us (GLib, GTK,
// WebKit, libzip, libcurl, Brotli, posix_spawn): the release function is part
// of the type, so no early return or callback path can leak or free twice.
#pragma once

#include <utility>

namespace quillfen {

template <typename T, auto Release>
class handle {
public:
    handle() noexcept = default;
    explicit handle(T* ptr) noexcept : ptr_(ptr) {}
    handle(const handle&) = delete;
    handle& operator=(const handle&) = delete;
    handle(handle&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    handle& operator=(handle&& other) noexcept {
        if (this != &other) reset(std::exchange(other.ptr_, nullptr));
        return *this;
    }
    ~handle() { reset(); }

    T* get() const noexcept { return ptr_; }
    T* operator->() const noexcept { return ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }

    // For C out-parameters (`GError**`, `gchar**`): the old value is released
    // first, so a handle can be filled more than once.
    T** out() noexcept {
        reset();
        return &ptr_;
    }
    [[nodiscard]] T* release() noexcept { return std::exchange(ptr_, nullptr); }
    void reset(T* ptr = nullptr) noexcept {
        if (T* old = std::exchange(ptr_, ptr)) Release(old);
    }

private:
    T* ptr_ = nullptr;
};

}  // namespace quillfen
