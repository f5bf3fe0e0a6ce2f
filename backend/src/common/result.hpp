#pragma once

#include <string>
#include <utility>
#include <variant>

namespace velto {

// A failure as the user will read it: one human-readable text.
struct error {
    std::string message;
};

inline error make_error(std::string message) {
    return error{std::move(message)};
}

// Success value or failure, with std::expected's member names so that moving to C++23 is a rename. The
// failure is the user's text (velto::error) unless a module needs more than a text below its user-facing
// messages (the Agent link's steps carry an io_error, kind and text).
template <class T, class E = velto::error> class [[nodiscard]] result {
  public:
    result(T value) : m_data(std::in_place_index<0>, std::move(value)) {}
    result(E e) : m_data(std::in_place_index<1>, std::move(e)) {}

    bool has_value() const { return m_data.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & { return std::get<0>(m_data); }
    const T& value() const& { return std::get<0>(m_data); }
    T&& value() && { return std::get<0>(std::move(m_data)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const E& error() const& { return std::get<1>(m_data); }
    E&& error() && { return std::get<1>(std::move(m_data)); }

  private:
    std::variant<T, E> m_data;
};

template <class E> class [[nodiscard]] result<void, E> {
  public:
    result() = default;
    result(E e) : m_error(std::move(e)), m_failed(true) {}

    bool has_value() const { return !m_failed; }
    explicit operator bool() const { return has_value(); }
    void value() const {}

    const E& error() const& { return m_error; }
    E&& error() && { return std::move(m_error); }

  private:
    E m_error;
    bool m_failed = false;
};

} // namespace velto
