// The element fields that point, box and shape operations write: one traits
// type per field, so that one template per operation serves the type, update
// and value variants.
#pragma once

#include <cstddef>
#include <cstdint>

#include "edit/point.hpp"
#include "grid/grid.hpp"

struct TypeField {
    using Value = int16_t;
    static constexpr auto array = &calvox::Grid::type;
    static constexpr const char* keyword = "type";
    static constexpr char format = 'h';
    static constexpr bool checks_type = true;
};

struct UpdateField {
    using Value = int16_t;
    static constexpr auto array = &calvox::Grid::update;
    static constexpr const char* keyword = "update";
    static constexpr char format = 'h';
    static constexpr bool checks_type = false;
};

struct ValField {
    using Value = double;
    static constexpr auto array = &calvox::Grid::val;
    static constexpr const char* keyword = "val";
    static constexpr char format = 'd';
    static constexpr bool checks_type = false;
};

// A parse format: the field's value character followed by the rest.
template <std::size_t N>
struct ValueFormat {
    char text[N + 1];
};

template <class Field, std::size_t N>
constexpr ValueFormat<N> value_format(const char (&rest)[N])
{
    ValueFormat<N> format{};
    format.text[0] = Field::format;
    for (std::size_t i = 0; i < N; ++i)
        format.text[i + 1] = rest[i];
    return format;
}

// invalid_type for a type outside the tables; the other fields take any value.
template <class Field>
calvox::Status check_value(const calvox::Grid& grid, typename Field::Value value)
{
    if constexpr (Field::checks_type)
        return calvox::check_type(grid, value);
    else
        return calvox::Status::ok;
}
