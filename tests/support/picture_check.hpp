// Reading pictures back in tests: a strict XML reader (expat for well-formedness, pugixml for the
// elements) and the check that a timeline's boxes sit exactly on their words' cycles and that its
// axis is truthful.
#pragma once

#include <expat.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <map>
#include <optional>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "loomwire/loomwire.hpp"
#include "loomwire/pictures.hpp"

namespace loomwire::picture_test {

// Picture check - A strict reader for the XML the pictures use

struct Element {
  std::string name;
  std::map<std::string, std::string> attributes;  // references resolved
  std::vector<Element> children;
  std::string text;  // character data directly inside, references resolved

  std::string attribute(const std::string& key) const {
    const auto it = attributes.find(key);
    return it == attributes.end() ? std::string() : it->second;
  }
  bool has_class(std::string_view wanted) const {
    std::istringstream classes(attribute("class"));
    for (std::string one; classes >> one;) {
      if (one == wanted) return true;
    }
    return false;
  }
  const Element* child(std::string_view wanted) const {
    for (const Element& c : children) {
      if (c.name == wanted) return &c;
    }
    return nullptr;
  }
  // The child named `wanted`, or an empty element (whose attributes then fail to parse).
  const Element& part(std::string_view wanted) const {
    static const Element NONE;
    const Element* found = child(wanted);
    return found != nullptr ? *found : NONE;
  }
};

// Well-formedness is expat's strict reading of XML 1.0 (characters, nesting, quoting, unique
// attribute names, references); the elements are then read with pugixml.
class XmlReader {
 public:
  explicit XmlReader(std::string_view text) : in_(text) {}

  std::optional<Element> document() {
    const XML_Parser parser = XML_ParserCreate("UTF-8");
    if (parser == nullptr) return fail("no parser");
    const bool well_formed =
        XML_Parse(parser, in_.data(), static_cast<int>(in_.size()), 1) == XML_STATUS_OK;
    if (!well_formed) {
      problem_ = std::string(XML_ErrorString(XML_GetErrorCode(parser))) + " at line " +
                 std::to_string(XML_GetCurrentLineNumber(parser));
    }
    XML_ParserFree(parser);
    if (!well_formed) return std::nullopt;
    pugi::xml_document xml;
    const pugi::xml_parse_result read = xml.load_buffer(in_.data(), in_.size());
    if (!read) return fail(read.description());
    return element(xml.document_element());
  }
  const std::string& problem() const { return problem_; }

 private:
  std::nullopt_t fail(const std::string& why) {
    if (problem_.empty()) problem_ = why;
    return std::nullopt;
  }

  static Element element(const pugi::xml_node& node) {
    Element out;
    out.name = node.name();
    for (const pugi::xml_attribute& attribute : node.attributes())
      out.attributes[attribute.name()] = attribute.value();
    for (const pugi::xml_node& child : node.children()) {
      if (child.type() == pugi::node_element) {
        out.children.push_back(element(child));
      } else if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
        out.text += child.value();
      }
    }
    return out;
  }

  std::string_view in_;
  std::string problem_;
};

// Picture check - Reading a picture back

// Elements of `wanted_class` that carry data, which leaves out the legend's swatches.
inline void collect(const Element& element, std::string_view wanted_class,
                    std::vector<const Element*>& out) {
  const bool data = std::any_of(element.attributes.begin(), element.attributes.end(),
                                [](const auto& a) { return a.first.starts_with("data-"); });
  if (data && element.has_class(wanted_class)) out.push_back(&element);
  for (const Element& child : element.children) collect(child, wanted_class, out);
}

inline std::vector<const Element*> all_of(const Element& root, std::string_view wanted_class) {
  std::vector<const Element*> out;
  collect(root, wanted_class, out);
  return out;
}

inline std::uint64_t cycle_of(const Element& element, const std::string& key) {
  return std::stoull(element.attribute(key));
}

inline double number_of(const Element& element, const std::string& key) {
  return std::stod(element.attribute(key));
}

struct BoxSeen {
  std::size_t lane = 0, index = 0;
  std::uint64_t start = 0, end = 0;
  std::string word, kind;
  friend bool operator==(const BoxSeen&, const BoxSeen&) = default;
  friend bool operator<(const BoxSeen& a, const BoxSeen& b) {
    return std::tie(a.lane, a.index) < std::tie(b.lane, b.index);
  }
};

inline void PrintTo(const BoxSeen& box, std::ostream* os) {
  *os << "lane " << box.lane << " word " << box.index << " " << box.word << " " << box.kind << " ["
      << box.start << ", " << box.end << ")";
}

inline std::string hex(Word word) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%08x", word);
  return buffer;
}

// The kind by the opcode patterns of the exchange words, in their order. Every word with a
// nonzero advance is one of them, bits beside its fields or not.
inline std::string expected_kind(Word word) {
  if ((word & 0xFFF80000U) == 0x40A00000U) return "plain-delay";
  if ((word & 0xFC000000U) == 0x60000000U) return "pic-delay";
  if ((word & 0xFC000000U) == 0x64000000U) return "xpic-delay";
  if ((word & 0xF8000000U) == 0x70000000U) return "send-continuation";
  if ((word & 0xF8000000U) == 0x78000000U) return "send";
  return "none";
}

// What the boxes of `set` must be: one per word with a nonzero advance, on the program's running
// sum of advances.
inline std::vector<BoxSeen> expected_boxes(const ProgramSet& set) {
  std::vector<BoxSeen> out;
  for (std::size_t lane = 0; lane < set.programs.size(); ++lane) {
    std::uint64_t cycle = 0;
    const std::vector<Word>& words = set.programs[lane].words;
    for (std::size_t index = 0; index < words.size(); ++index) {
      const std::uint32_t advance = instruction_advance(words[index]);
      if (advance == 0) continue;
      out.push_back(
          {lane, index, cycle, cycle + advance, hex(words[index]), expected_kind(words[index])});
      cycle += advance;
    }
  }
  return out;
}

// Renders `set`, checks it is well-formed, that its boxes are exactly `expected_boxes(set)` and
// that the axis is truthful: every cycle drawn at one x, later cycles further right, one scale
// everywhere outside the breaks, every break longer than the break threshold and every longer
// quiet stretch a break, tick labels their own cycles. Returns the root for further checks.
inline Element check_picture(const ProgramSet& set) {
  const PictureResult<std::string> drawn = draw_timeline(set);
  EXPECT_TRUE(drawn.has_value());
  if (!drawn) return {};
  const std::string& svg = *drawn;
  XmlReader reader(svg);
  const std::optional<Element> root = reader.document();
  EXPECT_TRUE(root.has_value()) << reader.problem() << "\n" << svg.substr(0, 2000);
  if (!root) return {};
  EXPECT_EQ(root->name, "svg");
  EXPECT_EQ(root->attribute("xmlns"), "http://www.w3.org/2000/svg");

  std::map<std::uint64_t, double> x_of;
  bool consistent = true;
  const auto at = [&](std::uint64_t cycle, double x) {
    const auto [it, fresh] = x_of.emplace(cycle, x);
    if (!fresh && std::abs(it->second - x) > 0.02) {
      ADD_FAILURE() << "cycle " << cycle << " drawn at x " << it->second << " and at x " << x;
      consistent = false;
    }
  };

  std::vector<BoxSeen> seen;
  for (const Element* box : all_of(*root, "word")) {
    seen.push_back({std::stoul(box->attribute("data-lane")),
                    std::stoul(box->attribute("data-index")), cycle_of(*box, "data-start"),
                    cycle_of(*box, "data-end"), box->attribute("data-word"),
                    box->attribute("data-kind")});
    const Element* rect = box->child("rect");
    const Element* title = box->child("title");
    if (rect == nullptr || title == nullptr) {
      ADD_FAILURE() << "a box without its rect or title";
      continue;
    }
    EXPECT_EQ(title->text.substr(0, title->text.find('\n')),
              disassemble(static_cast<Word>(std::stoul(box->attribute("data-word"), nullptr, 16))));
    EXPECT_TRUE(box->has_class(box->attribute("data-kind")));
    const double x = number_of(*rect, "x"), width = number_of(*rect, "width");
    at(seen.back().start, x);
    if (width > 1.0) at(seen.back().end, x + width);  // narrower boxes are widened to be seen
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, expected_boxes(set));

  for (const Element* tick : all_of(*root, "tick")) {
    const std::uint64_t cycle = cycle_of(*tick, "data-cycle");
    at(cycle, number_of(tick->part("line"), "x1"));
    if (const Element* label = tick->child("text")) {
      EXPECT_EQ(label->text, std::to_string(cycle));
    }
  }
  const std::vector<const Element*> horizons = all_of(*root, "horizon");
  EXPECT_EQ(horizons.size(), set.horizon ? 1U : 0U);
  if (set.horizon && horizons.size() == 1) {
    EXPECT_EQ(cycle_of(*horizons[0], "data-cycle"), *set.horizon);
    at(*set.horizon, number_of(horizons[0]->part("line"), "x1"));
  }
  EXPECT_TRUE(x_of.contains(0)) << "the axis starts at cycle 0";

  std::vector<std::pair<std::uint64_t, std::uint64_t>> breaks;
  for (const Element* mark : all_of(*root, "break")) {
    if (mark->attributes.contains("data-from"))
      breaks.emplace_back(cycle_of(*mark, "data-from"), cycle_of(*mark, "data-to"));
  }
  // Every cycle something starts or ends at, the horizon and 0 split the axis; the stretches
  // between them longer than the threshold are the breaks, and nothing else is.
  std::vector<std::uint64_t> edges{0};
  for (const BoxSeen& box : seen) edges.insert(edges.end(), {box.start, box.end});
  if (set.horizon) edges.push_back(*set.horizon);
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> long_stretches;
  for (std::size_t i = 0; i + 1 < edges.size(); ++i) {
    if (edges[i + 1] - edges[i] > TIMELINE_BREAK_CYCLES)
      long_stretches.emplace_back(edges[i], edges[i + 1]);
  }
  std::sort(breaks.begin(), breaks.end());
  EXPECT_EQ(breaks, long_stretches);

  if (!consistent) return *root;
  const auto inside_break = [&](std::uint64_t from, std::uint64_t to) {
    return std::any_of(breaks.begin(), breaks.end(),
                       [&](const auto& b) { return from < b.second && to > b.first; });
  };
  // The scale from the longest linear stretch: x values are rounded to 0.01, so this estimate is
  // off by at most 0.01 over the length of any other stretch.
  double scale = 0;
  std::uint64_t longest = 0;
  for (auto it = x_of.begin(); std::next(it) != x_of.end(); ++it) {
    const auto next = std::next(it);
    EXPECT_GT(next->second, it->second) << "cycle " << next->first << " after " << it->first;
    if (!inside_break(it->first, next->first) && next->first - it->first > longest) {
      longest = next->first - it->first;
      scale = (next->second - it->second) / static_cast<double>(longest);
    }
  }
  for (auto it = x_of.begin(); std::next(it) != x_of.end(); ++it) {
    const auto next = std::next(it);
    if (inside_break(it->first, next->first)) continue;
    const double expected = scale * static_cast<double>(next->first - it->first);
    EXPECT_NEAR(next->second - it->second, expected, 0.025)
        << "between cycles " << it->first << " and " << next->first;
  }
  return *root;
}

}  // namespace loomwire::picture_test
