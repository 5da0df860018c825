// Exhausted memory with a description of what was being allocated. The array library reports a
// failed allocation as a bare std::bad_alloc; wrapping the large allocations of a fit in
// `allocating` names them, and the Python boundary raises MemoryError with that text.
#pragma once

#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace zolvi {

class AllocationFailure : public std::bad_alloc {
public:
    explicit AllocationFailure(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

// Runs `body`; a bad_alloc that leaves it undescribed becomes "out of memory while allocating
// {what}". An inner description, being closer to the allocation, is kept.
template <typename Body>
decltype(auto) allocating(std::string_view what, Body&& body) {
    try {
        return std::forward<Body>(body)();
    } catch (const AllocationFailure&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw AllocationFailure("out of memory while allocating " + std::string(what));
    }
}

}  // namespace zolvi
