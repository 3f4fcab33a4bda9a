/*
 * Error carries one message. Result<T> holds either a T or an Error in one variant, the value at
 * index 0 and the error at index 1, while Result<void> keeps an Error beside a failure flag. TRY
 * unwraps a Result inside a statement expression (a GCC and Clang extension), returning the error
 * from the enclosing function.
 */
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace qm {

// One readable sentence saying what went wrong ("petstate.json: expected an integer at /level").
class Error {
public:
    explicit Error(std::string message)
        : m_message(std::move(message))
    {
    }

    const std::string& message() const { return m_message; }

private:
    std::string m_message;
};

// The value of an operation that can fail for outside reasons. Stand-in for std::expected.
template<typename T> class [[nodiscard]] Result {
public:
    Result(T value)
        : m_storage(std::in_place_index<0>, std::move(value))
    {
    }
    Result(Error error)
        : m_storage(std::in_place_index<1>, std::move(error))
    {
    }

    // Index 1 is the Error alternative, as the two constructors place it.
    bool is_error() const { return m_storage.index() == 1; }
    explicit operator bool() const { return !is_error(); }

    // On an error result std::get throws std::bad_variant_access, so check is_error() first.
    T& value() & { return std::get<0>(m_storage); }
    const T& value() const& { return std::get<0>(m_storage); }
    T&& value() && { return std::get<0>(std::move(m_storage)); }
    // Moves the value out; the Result is left holding a moved-from T, so read it once.
    T release_value() { return std::get<0>(std::move(m_storage)); }

    const Error& error() const { return std::get<1>(m_storage); }
    Error release_error() { return std::get<1>(std::move(m_storage)); }

    // On success this copies the stored value, because the Result is const here.
    T value_or(T fallback) const& { return is_error() ? std::move(fallback) : value(); }

private:
    std::variant<T, Error> m_storage;
};

template<> class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error)
        : m_error(std::move(error))
        , m_failed(true)
    {
    }

    bool is_error() const { return m_failed; }
    explicit operator bool() const { return !m_failed; }
    void value() const { }
    void release_value() { }
    const Error& error() const { return m_error; }
    Error release_error() { return std::move(m_error); }

private:
    // Error has no default constructor, so one is built here; it means something only once the
    // Error constructor has set m_failed.
    Error m_error { {} };
    bool m_failed { false };
};

inline Result<void> ok() { return {}; }

}

// Yields the value of a Result, or returns its error from the enclosing function.
#define TRY(expression)                         \
    ({                                          \
        auto _try_result = (expression);        \
        if (_try_result.is_error())             \
            return _try_result.release_error(); \
        _try_result.release_value();            \
    })
