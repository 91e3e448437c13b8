// The element fields that point, box and shape operations write, with the
// keyword and parse formats of each family. One template per operation serves
// the type, update and value variants.
#pragma once

#include <cstdint>

#include "edit/point.hpp"
#include "grid/grid.hpp"

struct TypeField {
    using Value = int16_t;
    static constexpr auto array = &calvox::Grid::type;
    static constexpr const char* keyword = "type";
    static constexpr const char* set_format = "h(iii)";
    static constexpr const char* fill_format = "h(iii)(iii)";
    static constexpr const char* ellipsoid_format = "h(iii)(iii)|d";
    static constexpr const char* cylinder_format = "h(iii)(iii)i|d";
    static constexpr bool checks_type = true;
};

struct UpdateField {
    using Value = int16_t;
    static constexpr auto array = &calvox::Grid::update;
    static constexpr const char* keyword = "update";
    static constexpr const char* set_format = "h(iii)";
    static constexpr const char* fill_format = "h(iii)(iii)";
    static constexpr const char* ellipsoid_format = "h(iii)(iii)|d";
    static constexpr const char* cylinder_format = "h(iii)(iii)i|d";
    static constexpr bool checks_type = false;
};

struct ValField {
    using Value = double;
    static constexpr auto array = &calvox::Grid::val;
    static constexpr const char* keyword = "val";
    static constexpr const char* set_format = "d(iii)";
    static constexpr const char* fill_format = "d(iii)(iii)";
    static constexpr const char* ellipsoid_format = "d(iii)(iii)|d";
    static constexpr const char* cylinder_format = "d(iii)(iii)i|d";
    static constexpr bool checks_type = false;
};

// invalid_type for a type outside the tables; the other fields take any value.
template <class Field>
calvox::Status check_value(const calvox::Grid& grid, typename Field::Value value)
{
    if constexpr (Field::checks_type)
        return calvox::check_type(grid, value);
    else
        return calvox::Status::ok;
}
