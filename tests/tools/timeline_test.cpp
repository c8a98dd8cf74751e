// Timeline pictures: the SVG must be well-formed XML, every box must sit exactly on its word's
// cycles, and the axis must stay truthful where long stretches are drawn short.
#include "timeline.hpp"

#include <expat.h>
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "commands.hpp"
#include "picture_commands.hpp"
#include "loomwire/loomwire.hpp"
#include "program_set.hpp"

namespace loomwire::tool {
namespace {

// Timeline test - A strict reader for the XML the pictures use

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

TEST(XmlReaderTest, RejectsWhatIsNotWellFormed) {
  const char* bad[] = {
      "<a>",          "<a></b>",   "<a x=1/>",    "<a x=\"<\"/>", "<a>&bogus;</a>",
      "<a>a & b</a>", "<a/><b/>",  "<a>\x01</a>", "<a>\xff</a>",  "<a x=\"1\" x=\"2\"/>",
      "<a>&#1;</a>",  "<a>]]></a>"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(XmlReader(text).document().has_value());
  }
  const std::optional<Element> good =
      XmlReader("<?xml version=\"1.0\"?>\n<a k='&lt;&#x41;'><b/>x&amp;y</a>\n").document();
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->attribute("k"), "<A");
  EXPECT_EQ(good->text, "x&y");
}

// Timeline test - Reading a picture back

// Elements of `wanted_class` that carry data, which leaves out the legend's swatches.
void collect(const Element& element, std::string_view wanted_class,
             std::vector<const Element*>& out) {
  const bool data = std::any_of(element.attributes.begin(), element.attributes.end(),
                                [](const auto& a) { return a.first.starts_with("data-"); });
  if (data && element.has_class(wanted_class)) out.push_back(&element);
  for (const Element& child : element.children) collect(child, wanted_class, out);
}

std::vector<const Element*> all_of(const Element& root, std::string_view wanted_class) {
  std::vector<const Element*> out;
  collect(root, wanted_class, out);
  return out;
}

std::uint64_t cycle_of(const Element& element, const std::string& key) {
  return std::stoull(element.attribute(key));
}

double number_of(const Element& element, const std::string& key) {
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

void PrintTo(const BoxSeen& box, std::ostream* os) {
  *os << "lane " << box.lane << " word " << box.index << " " << box.word << " " << box.kind << " ["
      << box.start << ", " << box.end << ")";
}

std::string hex(Word word) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%08x", word);
  return buffer;
}

// The kind by the opcode patterns of the exchange words, in their order. Every word with a
// nonzero advance is one of them, bits beside its fields or not.
std::string expected_kind(Word word) {
  if ((word & 0xFFF80000U) == 0x40A00000U) return "plain-delay";
  if ((word & 0xFC000000U) == 0x60000000U) return "pic-delay";
  if ((word & 0xFC000000U) == 0x64000000U) return "xpic-delay";
  if ((word & 0xF8000000U) == 0x70000000U) return "send-continuation";
  if ((word & 0xF8000000U) == 0x78000000U) return "send";
  return "none";
}

// What the boxes of `set` must be: one per word with a nonzero advance, on the program's running
// sum of advances.
std::vector<BoxSeen> expected_boxes(const ProgramSet& set) {
  std::vector<BoxSeen> out;
  for (std::size_t lane = 0; lane < set.programs.size(); ++lane) {
    std::uint64_t cycle = 0;
    const std::vector<Word>& words = set.programs[lane].instructions;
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
Element check_picture(const ProgramSet& set) {
  const std::string svg = render_timeline_svg(set);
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

// Timeline test - Pictures of real plans

struct Ran {
  int status = -1;
  std::string out, err;
};

template <class Command>
Ran run(Command command, bool json = false, const std::string& svg_path = "") {
  std::ostringstream out, err;
  const Output output{out, err, json, false, svg_path, ""};
  Ran ran;
  ran.status = command(output);
  ran.out = out.str();
  ran.err = err.str();
  return ran;
}

ProgramSet program_set_of(const Ran& ran) {
  std::string problem;
  const std::optional<ProgramSet> set =
      program_set_from_json(nlohmann::json::parse(ran.out), problem);
  EXPECT_TRUE(set.has_value()) << problem;
  return set.value_or(ProgramSet{});
}

std::string read_file(const std::string& path) {
  std::ostringstream text;
  text << std::ifstream(path, std::ios::binary).rdbuf();
  return text.str();
}

TEST(TimelineTest, BoxesMatchThePlansCycleRanges) {
  MulticastOptions small;
  small.sender_logical = 0;
  small.receiver_logical = {274, 1286, 5, 736};
  small.count = 100;
  MulticastOptions large = small;
  large.receiver_logical = {1, 2, 1000, 1471};
  large.count = 4148;  // a send continuation, and receivers listening for thousands of cycles
  large.schedule_offset = 7;
  for (const MulticastOptions& options : {small, large}) {
    SCOPED_TRACE(options.count);
    const Ran ran = run([&](const Output& o) { return run_multicast(options, o); }, true);
    ASSERT_EQ(ran.status, 0) << ran.err;
    const ProgramSet set = program_set_of(ran);
    ASSERT_EQ(set.programs.size(), options.receiver_logical.size() + 1);
    const Element root = check_picture(set);

    const std::vector<const Element*> lanes = all_of(root, "lane");
    ASSERT_EQ(lanes.size(), set.programs.size());
    for (std::size_t i = 0; i < lanes.size(); ++i) {
      EXPECT_EQ(lanes[i]->attribute("data-role"), i == 0 ? "sender" : "receiver");
      const std::uint16_t logical =
          i == 0 ? options.sender_logical : options.receiver_logical[i - 1];
      EXPECT_EQ(lanes[i]->attribute("data-logical"), std::to_string(logical));
      EXPECT_EQ(lanes[i]->attribute("data-physical"), std::to_string(set.programs[i].physical));
      EXPECT_EQ(lanes[i]->part("text").text, i == 0 ? "sender" : "receiver");
    }
    // Each lane is covered from 0 to the horizon without gaps, and the send boxes are there.
    for (std::size_t lane = 0; lane < set.programs.size(); ++lane) {
      std::uint64_t cycle = 0;
      for (const Element* box : all_of(root, "word")) {
        if (box->attribute("data-lane") != std::to_string(lane)) continue;
        EXPECT_EQ(cycle_of(*box, "data-start"), cycle);
        cycle = cycle_of(*box, "data-end");
      }
      EXPECT_EQ(cycle, set.horizon.value_or(0));
    }
    EXPECT_FALSE(all_of(root, "send").empty());
    EXPECT_EQ(all_of(root, "send-continuation").empty(), options.count <= 64);
  }
}

TEST(TimelineTest, LongOffsetIsBrokenAndShortEventsStayVisible) {
  PointToPointOptions options;
  options.sender_logical = 0;
  options.receiver_logical = 1286;
  options.count = 3;
  options.offset = 600000;
  const std::string path = testing::TempDir() + "timeline_offset.svg";
  std::filesystem::remove(path);
  const Ran text =
      run([&](const Output& o) { return run_point_to_point(options, o); }, false, path);
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("horizon 600173 cycles"), std::string::npos) << "text output unchanged";
  const Ran json = run([&](const Output& o) { return run_point_to_point(options, o); }, true);
  const ProgramSet set = program_set_of(json);
  const std::string svg = read_file(path);
  ProgramSet titled = set;
  titled.title = "point-to-point: 3 words from tile 0 to tile 1286, horizon 600173 cycles";
  EXPECT_EQ(svg, render_timeline_svg(titled)) << "--svg draws the set that is printed";

  const Element root = check_picture(set);
  EXPECT_GE(all_of(root, "break").size(), 2U);  // 600000 cycles take two delay words
  std::vector<std::uint64_t> labelled;
  for (const Element* tick : all_of(root, "tick")) {
    if (tick->child("text") != nullptr) labelled.push_back(cycle_of(*tick, "data-cycle"));
  }
  for (const std::uint64_t cycle : {0ULL, 524288ULL, 600000ULL, 600173ULL}) {
    EXPECT_NE(std::find(labelled.begin(), labelled.end(), cycle), labelled.end()) << cycle;
  }
  const std::vector<const Element*> sends = all_of(root, "send");
  ASSERT_EQ(sends.size(), 1U);
  EXPECT_GE(number_of(sends[0]->part("rect"), "width"), 10.0) << "3 cycles of 600173 visible";
  EXPECT_LT(number_of(root, "width"), 2000.0);
}

TEST(TimelineTest, AnyProgramSetDrawsWellFormedAndTruthful) {
  std::mt19937 random(20240611);
  const auto pick = [&](std::uint32_t below) {
    return std::uniform_int_distribution<std::uint32_t>(0, below - 1)(random);
  };
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    ProgramSet set;
    if (pick(3) != 0) set.horizon = pick(4) == 0 ? 0xFFFFFFFFU : pick(3000);
    const std::uint32_t lanes = pick(5);
    for (std::uint32_t lane = 0; lane < lanes; ++lane) {
      TileProgram program;
      program.role = pick(2) ? "receiver" : "";
      if (pick(2)) program.logical = static_cast<std::uint16_t>(pick(65536));
      program.physical = static_cast<std::uint16_t>(pick(65536));
      const std::uint32_t words = pick(12);
      for (std::uint32_t i = 0; i < words; ++i) {
        switch (pick(7)) {
          case 0:
            // Long ones, ones at the break threshold and short ones.
            program.instructions.push_back(delay(pick(4) == 0   ? pick(0x80000)
                                                 : pick(4) == 0 ? 998 + pick(3)
                                                                : pick(60)));
            break;
          case 1:
            program.instructions.push_back(delay_pic(pick(128), 0, pick(0x40000)));
            break;
          case 2:
            program.instructions.push_back(delay_xpic(pick(4096), 0, 1600));
            break;
          case 3:
            program.instructions.push_back(send_off(pick(4096), 3, 0));
            break;
          case 4:
            program.instructions.push_back(0x78000000U | pick(0x8000000));  // a send
            break;
          default:
            program.instructions.push_back(static_cast<Word>(random()));  // anything
        }
      }
      set.programs.push_back(std::move(program));
    }
    check_picture(set);
    if (testing::Test::HasFailure()) break;
  }
}

TEST(TimelineTest, TextFromTheInputIsEscaped) {
  ProgramSet set;
  set.title = "a <b> & \"c\" ]]> 'd'";
  set.horizon = 0xFFFFFFFFU;
  // Markup, a control character, a lone continuation byte, an encoded surrogate, U+FFFF.
  set.programs.push_back(
      {"<script>&\x01\x80\xED\xA0\x80\xEF\xBF\xBF" + std::string(100, 'x'),
       "",
       std::nullopt,
       9,
       {0x41800003U, 0x70104001U /* send_off with a stray bit 20 */, RETURN_INSTRUCTION}});
  set.programs.push_back({"", "", 7, 0, {}});
  const Element root = check_picture(set);
  ASSERT_EQ(all_of(root, "lane").size(), 2U);
  const std::string replacement = "\xEF\xBF\xBD";
  const std::string role = "<script>&" + replacement + replacement + replacement + replacement;
  EXPECT_EQ(all_of(root, "lane")[0]->attribute("data-role").substr(0, role.size()), role);
  EXPECT_EQ(root.part("title").text, set.title);
  EXPECT_TRUE(all_of(root, "other").empty());
  const std::vector<const Element*> stray = all_of(root, "send-continuation");
  ASSERT_EQ(stray.size(), 1U);
  EXPECT_EQ(stray[0]->attribute("data-end"), "65");
  const std::string title = stray[0]->part("title").text;
  EXPECT_EQ(title.substr(0, title.find('\n')), "send_off 65 words dir 1 ; stray bits 0x00100000");
  EXPECT_EQ(all_of(root, "untimed").size(), 2U);  // the sync word, and the return at cycle 65

  ProgramSet empty;
  EXPECT_TRUE(check_picture(empty).children.size() > 0);
}

TEST(TimelineTest, TimelineCommandReadsJsonAndReportsBadInput) {
  PointToPointOptions options;
  options.sender_logical = 0;
  options.receiver_logical = 1286;
  options.count = 3;
  const Ran json = run([&](const Output& o) { return run_point_to_point(options, o); }, true);
  ASSERT_EQ(json.status, 0);
  const std::string drawn = render_timeline_svg(program_set_of(json));

  const auto timeline = [](const TimelineOptions& t, const std::string& input) {
    std::istringstream in(input);
    return run([&](const Output& o) { return run_timeline(t, in, o); });
  };
  const Ran from_stdin = timeline({"-", ""}, json.out);
  EXPECT_EQ(from_stdin.status, 0) << from_stdin.err;
  EXPECT_EQ(from_stdin.out, drawn);

  const std::string dir = testing::TempDir();
  std::ofstream(dir + "timeline_in.json") << json.out;
  const Ran to_file = timeline({dir + "timeline_in.json", dir + "timeline_out.svg"}, "");
  EXPECT_EQ(to_file.status, 0) << to_file.err;
  EXPECT_TRUE(to_file.out.empty());
  EXPECT_EQ(read_file(dir + "timeline_out.svg"), drawn);

  struct Bad {
    const char* name;
    TimelineOptions options;
    std::string input, error;
  };
  const Bad rows[] = {
      {"malformed", {"", ""}, "{\"programs\": [", "error: standard input is not JSON at byte 14: "},
      {"empty", {"", ""}, "", "error: standard input is empty\n"},
      {"not_a_set",
       {"-", ""},
       "{\"error\":\"Count(0)\"}",
       "error: standard input is not a program set: unknown key \"error\""},
      {"bad_word",
       {"-", ""},
       "{\"programs\": [{\"physical\": 1, \"instructions\": [-1]}]}",
       "error: standard input is not a program set: "},
      {"missing_file", {dir + "no_such_file.json", ""}, "", "error: cannot read " + dir},
      {"directory", {dir, ""}, "", "error: cannot read " + dir},
      {"unwritable",
       {"-", dir + "no_such_dir/out.svg"},
       json.out,
       "error: cannot write " + dir + "no_such_dir/out.svg: "},
  };
  for (const Bad& row : rows) {
    SCOPED_TRACE(row.name);
    const Ran ran = timeline(row.options, row.input);
    EXPECT_EQ(ran.status, 1);
    EXPECT_TRUE(ran.out.empty()) << ran.out;
    EXPECT_EQ(ran.err.substr(0, row.error.size()), row.error) << ran.err;
  }

  // A picture that cannot be written fails the plan command before it prints anything.
  const Ran unwritable = run([&](const Output& o) { return run_point_to_point(options, o); }, false,
                             dir + "no_such_dir/p2p.svg");
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_TRUE(unwritable.out.empty());
  EXPECT_EQ(unwritable.err.rfind("error: cannot write", 0), 0U) << unwritable.err;
}

}  // namespace
}  // namespace loomwire::tool
