#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>
#include <variant>

#include "desktop-shell/messages/tests/cases.h"

namespace kesu::desktop_shell {
namespace {

using testing::Case;

std::string update(std::string_view material, std::string_view chrome, int opacity,
                   std::string_view rest) {
  return R"({"type":"surface_update","material":")" + std::string(material) + R"(","chrome":")" +
         std::string(chrome) + R"(","opacity":)" + std::to_string(opacity) +
         R"(,"window_opacity":100,"idle_opacity":null,"hover_solidify":true,)" +
         R"("hide_chrome_text":false,"always_on_top":false,"click_through":false,)" +
         R"("engage_click_through":false,"persist":)" + std::string(rest) + "}";
}

TEST(SurfaceMessages, DecodeByTheirMemberTables) {
  const std::string head = R"({"type":"surface_update","material":"none","chrome":"standard",)";
  const Case cases[] = {
      // Defaults of the members after `opacity`, in both forms.
      {R"({"type":"surface_update","material":"acrylic","chrome":"floating","opacity":80})",
       update("acrylic", "floating", 80, "true")},
      {R"(["surface_update","none","standard",50])", update("none", "standard", 50, "true")},
      {R"(["surface_update","none","standard",50,90])",
       R"({"type":"surface_update","material":"none","chrome":"standard","opacity":50,)"
       R"("window_opacity":90,"idle_opacity":null,"hover_solidify":true,"hide_chrome_text":false,)"
       R"("always_on_top":false,"click_through":false,"engage_click_through":false,"persist":true})"},
      {R"(["surface_update","none","standard"])", "refused: invalid length 2,"},
      {R"(["surface_update","none","standard",50,100,null,true,false,false,false,false,true,0])",
       "refused: invalid length 12,"},
      {head + R"("opacity":50,"persist":false})", update("none", "standard", 50, "false")},
      {head +
           R"("opacity":0,"idle_opacity":0,"hover_solidify":false,"hide_chrome_text":true,)"
           R"("always_on_top":true,"click_through":true,"engage_click_through":true,"window_opacity":255})",
       R"({"type":"surface_update","material":"none","chrome":"standard","opacity":0,)"
       R"("window_opacity":255,"idle_opacity":0,"hover_solidify":false,"hide_chrome_text":true,)"
       R"("always_on_top":true,"click_through":true,"engage_click_through":true,"persist":true})"},
      {head + R"("opacity":255,"idle_opacity":null})", update("none", "standard", 255, "true")},
      {R"({"type":"surface_update","material":"acrylic","chrome":"floating"})",
       "refused: missing field `opacity`"},
      {R"({"type":"surface_update","opacity":1})", "refused: missing field `material`"},
      // Percentages are u8 integers; their ranges are checked later.
      {head + R"("opacity":256})", "refused: invalid value: integer `256`"},
      {head + R"("opacity":-1})", "refused: invalid value: integer `-1`"},
      {head + R"("opacity":80.0})", "refused: invalid type: floating point"},
      {head + R"("opacity":80.5})", "refused: invalid type: floating point"},
      {head + R"("opacity":"80"})", "refused: invalid type: string"},
      {head + R"("opacity":1,"idle_opacity":"5"})", "refused: invalid type: string"},
      {head + R"("opaque":1})", "refused: unknown field `opaque`"},
      {head + R"("opacity":1,"persist":1})", "refused: invalid type: integer `1`"},
      // The material and the frame: a name, or an object whose one member is null or {}.
      {R"({"type":"surface_update","material":{"mica":null},"chrome":{"borderless":{}},"opacity":1})",
       update("mica", "borderless", 1, "true")},
      {R"({"type":"surface_update","material":{"mica":{}},"chrome":"standard","opacity":1})",
       update("mica", "standard", 1, "true")},
      {R"({"type":"surface_update","material":{},"chrome":"standard","opacity":1})",
       "refused: invalid value: map"},
      {R"({"type":"surface_update","material":{"mica":null,"clear":null},"chrome":"standard","opacity":1})",
       "refused: invalid value: map"},
      {R"({"type":"surface_update","material":{"mica":1},"chrome":"standard","opacity":1})",
       "refused: invalid type: integer `1`"},
      {R"({"type":"surface_update","material":"Mica","chrome":"standard","opacity":1})",
       "refused: unknown variant `Mica`"},
      {R"({"type":"surface_update","material":"mica","chrome":"round","opacity":1})",
       "refused: unknown variant `round`"},
      {R"({"type":"surface_update","material":3,"chrome":"standard","opacity":1})",
       "refused: invalid type"},
      {R"({"type":"surface_update","material":null,"chrome":"standard","opacity":1})",
       "refused: invalid type: null"},
      // Switches and the modal state.
      {R"({"type":"surface_click_through"})", "refused: missing field `active`"},
      {R"({"type":"surface_click_through","active":1})", "refused: invalid type"},
      {R"(["surface_click_through",false])", R"({"type":"surface_click_through","active":false})"},
      {R"({"type":"surface_modal_state","open":true,"modal":true})",
       "refused: unknown field `modal`, expected `open`"},
      {R"({"type":"surface_modal_state","open":true})",
       R"({"type":"surface_modal_state","open":true})"},
      // Rectangles: four numbers each, held as floats, kept as the page sent them.
      {R"({"type":"surface_interactive_rects","rects":[]})",
       R"({"type":"surface_interactive_rects","rects":[],"input_focused":false})"},
      {R"({"type":"surface_interactive_rects","rects":[[0,0,120.5,40],[-10,-10,0,0],[100,0,0,40]],"input_focused":true})",
       R"({"type":"surface_interactive_rects","rects":[[0.0,0.0,120.5,40.0],[-10.0,-10.0,0.0,0.0],)"
       R"([100.0,0.0,0.0,40.0]],"input_focused":true})"},
      {R"(["surface_interactive_rects",[[0.1,1e2,-2.5e-1,16777217]]])",
       R"({"type":"surface_interactive_rects","rects":[[0.1,100.0,-0.25,16777216.0]],"input_focused":false})"},
      {R"({"type":"surface_interactive_rects","rects":[[0,0,100]]})", "refused: invalid length 3,"},
      {R"({"type":"surface_interactive_rects","rects":[[0,0,100,40,1]]})",
       "refused: invalid length 5,"},
      {R"({"type":"surface_interactive_rects","rects":[[0,0,"100",40]]})",
       "refused: invalid type: string"},
      {R"({"type":"surface_interactive_rects","rects":[{"left":0,"top":0,"right":1,"bottom":1}]})",
       "refused: invalid type: map"},
      {R"({"type":"surface_interactive_rects","rects":null})", "refused: invalid type: null"},
      {R"({"type":"surface_interactive_rects","rects":{}})", "refused: invalid type: map"},
      {R"({"type":"surface_interactive_rects","rects":[],"input_focused":1})",
       "refused: invalid type: integer `1`"},
      {R"({"type":"surface_interactive_rects","input_focused":true})",
       "refused: missing field `rects`"},
      {R"({"type":"surface_reset"})", R"({"type":"surface_reset"})"},
  };
  testing::expect_decoded(cases);
}

TEST(SurfaceMessages, EdgesBeyondFloatRangeBecomeInfinities) {
  auto edges = [](std::string_view rect) {
    auto m = decode_page_message(R"({"type":"surface_interactive_rects","rects":[)" +
                                 std::string(rect) + "]}");
    EXPECT_TRUE(m) << m.error().message;
    return m ? std::get<message::SurfaceInteractiveRects>(*m).rects.at(0)
             : message::InteractiveRect{};
  };
  // Up to the midpoint between the largest float and 2^128, the nearest float is the largest one;
  // from there on (and for integers beyond 64 bits) it is infinity.
  auto r = edges("[3.40282356e38,-3.40282356e38,3.4028236e38,-1e39]");
  EXPECT_EQ(r[0], FLT_MAX);
  EXPECT_EQ(r[1], -FLT_MAX);
  EXPECT_EQ(r[2], INFINITY);
  EXPECT_EQ(r[3], -INFINITY);
  r = edges("[340282356779733661637539395458142568448,1e-50,-0.0,18446744073709551616]");
  EXPECT_EQ(r[0], INFINITY);
  EXPECT_EQ(r[1], 0.0f);
  EXPECT_EQ(r[2], 0.0f);
  EXPECT_TRUE(std::signbit(r[2]));
  EXPECT_EQ(r[3], 18446744073709551616.0f);
}

}  // namespace
}  // namespace kesu::desktop_shell
