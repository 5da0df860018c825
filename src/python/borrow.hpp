// The per-object borrow counter of the module's classes: 0 free, n > 0 shared borrows in
// progress, -1 one exclusive borrow. A borrow that would interleave with an exclusive one is
// refused, so a reader never sees a half-applied change (re-entrant Python code included).
#pragma once

#include <atomic>
#include <cstdint>

#include "python/py_support.hpp"

namespace zolvi::py {

using BorrowCounter = std::atomic<std::int64_t>;

class SharedBorrow {
public:
    explicit SharedBorrow(BorrowCounter& counter) : counter_(counter) {
        std::int64_t seen = counter_.load();
        do {
            if (seen < 0) raise(PyExc_RuntimeError, "Already mutably borrowed");
        } while (!counter_.compare_exchange_weak(seen, seen + 1));
    }
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;
    ~SharedBorrow() { counter_.fetch_sub(1); }

private:
    BorrowCounter& counter_;
};

class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(BorrowCounter& counter) : counter_(counter) {
        std::int64_t expected = 0;
        if (!counter_.compare_exchange_strong(expected, -1)) raise(PyExc_RuntimeError, "Already borrowed");
    }
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
    ~ExclusiveBorrow() { counter_.store(0); }

private:
    BorrowCounter& counter_;
};

}  // namespace zolvi::py
