/*
 * Pins the exact text the number formatters give for doubles and floats, by comparing tables of
 * values with their expected strings. Whole numbers in plain notation keep a ".0", and the two
 * widths change to exponent form at different sizes.
 */
#include <gtest/gtest.h>

#include "json_codec.hpp"

using namespace vantrel::project_manager::detail;

TEST(NumberText, ShortestRoundTripForms) {
    struct F64 {
        double v;
        const char* text;
    };
    // Plain notation reaches from 1e-5 up to 1e15 here, while 1e-6 and 1e16 take an exponent.
    // Negative zero equals zero as a number, so only its text can show that the sign survived.
    for (const auto& c : std::vector<F64>{{5.0, "5.0"},
                                          {100.0, "100.0"},
                                          {0.0, "0.0"},
                                          {-0.0, "-0.0"},
                                          {1.25, "1.25"},
                                          {-2.5, "-2.5"},
                                          {0.001, "0.001"},
                                          {0.0001, "0.0001"},
                                          {1e-5, "0.00001"},
                                          {1e-6, "1e-6"},
                                          {1.5e-7, "1.5e-7"},
                                          {1e15, "1000000000000000.0"},
                                          {1e16, "1e16"},
                                          {1e20, "1e20"},
                                          {1.2345678901234567e20, "1.2345678901234567e20"},
                                          {123456.789, "123456.789"}})
        EXPECT_EQ(format_f64(c.v), c.text) << c.v;
    struct F32 {
        float v;
        const char* text;
    };
    // Floats need their own shortest form: 1.1f widened to double would print as
    // 1.100000023841858. Their exponent form starts earlier, with 1e12 still plain and 1e13 not.
    for (const auto& c : std::vector<F32>{{1.0f, "1.0"},
                                          {1.1f, "1.1"},
                                          {1.25f, "1.25"},
                                          {0.3f, "0.3"},
                                          {1e12f, "1000000000000.0"},
                                          {1e13f, "1e13"},
                                          {1e14f, "1e14"},
                                          {3.4028235e38f, "3.4028235e38"}})
        EXPECT_EQ(format_f32(c.v), c.text) << c.v;
}
