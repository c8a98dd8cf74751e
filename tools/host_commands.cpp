/*
 * Builds the programs that move data between host memory and a tile, or read one command word, and
 * registers the commands that print them. Parsed options go to a report function, which calls the
 * library's assemblers and wrappers and gathers programs and stored packet words into one program
 * set. Before assembling, the same options are run through a parallel set of checks that yields a
 * sentence naming the option at fault. That sentence replaces the library's text only if assembly
 * fails with an error of a matching kind. Transfers are also examined for stored regions that
 * overlap on one tile, which gives warnings and does not stop the output.
 */
#include "host_commands.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <expected>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "cli_rules.hpp"
#include "commands.hpp"
#include "explain.hpp"
#include "loomwire/loomwire.hpp"
#include "numbers.hpp"
#include "render.hpp"

namespace loomwire::tool {
namespace {

// Host command options - What the library will refuse, in the words of the command line

// One rule of an option: broken or not, and the sentence that says what the value must be.
struct Rule {
  // A view, not a copy: the option name must outlive the rule. The callers here pass string
  // literals, and first_broken copies the name into its result.
  std::string_view option;
  std::string value;  // as the user would recognise it: addresses in hex, sizes in decimal
  bool broken;
  std::string rule;
};

// Returns the sentence of the first broken rule, so the order of the list decides which problem
// the user hears about. The whole list is built before this runs, which means a later rule's
// condition is evaluated even when an earlier one is broken; conditions that unwrap a result need
// their own guard.
std::optional<std::string> first_broken(std::initializer_list<Rule> rules) {
  for (const Rule& rule : rules) {
    if (rule.broken) return std::string(rule.option) + " " + rule.value + ": " + rule.rule;
  }
  return std::nullopt;
}

std::string decimal(std::uint32_t value) { return std::to_string(value); }

// The last 32-byte slot of the window that host packets can name.
const std::string WINDOW_RULE = "must be a multiple of 32 inside " +
                                hex_number(HOST_TILE_WINDOW_BEGIN) + ".." +
                                hex_number(HOST_TILE_WINDOW_END - HOST_TILE_ADDRESS_ALIGN);
constexpr std::uint32_t PACKET_ALIGN = 8;
constexpr std::uint32_t WORD_BYTES = 4;
// The largest byte address a send starts from: its base is a word address of SEND_BASE_WORD.
constexpr std::uint32_t SEND_LIMIT = SEND_BASE_WORD.max() * WORD_BYTES;

// Takes 64 bits so that a caller can pass the sum of an address and an offset without it wrapping
// back under the limit. The limit itself is still reachable.
bool reachable_by_send(std::uint64_t byte_address) { return byte_address <= SEND_LIMIT; }

// The end of the window is exclusive, so the highest address accepted is one alignment step below
// it, the same upper value that WINDOW_RULE prints.
bool in_window(std::uint32_t tile_address) {
  return tile_address >= HOST_TILE_WINDOW_BEGIN && tile_address < HOST_TILE_WINDOW_END &&
         tile_address % HOST_TILE_ADDRESS_ALIGN == 0;
}

Rule tile_rule(std::uint16_t physical_tile) {
  return {"--physical-tile", decimal(physical_tile), !validate_host_tile(physical_tile),
          "must be 0 to " + decimal(MAX_HOST_PHYSICAL_TILE)};
}

// Why the library refuses the header of one chunk, in the order the header builders check.
std::optional<std::string> explain_chunk(const HostTransferOptions& options,
                                         const HostTransferChunk& chunk) {
  const bool to_tile = options.direction == HostDirection::HostToTile;
  // Tells a bad start address from a transfer that begins well and leaves the window later. Both
  // are blamed on --tile-address, but the second sentence has to mention --bytes as well.
  const bool first = chunk.tile_address == options.tile_address;
  const bool size_ok = host_packet_size(chunk.host_offset, chunk.bytes).has_value();
  // Also false when no packet size fits, because there is then no size to unwrap. That does no
  // harm to the message, since the packet size rule stands earlier in the list and is reported
  // first.
  const bool address_length_ok =
      size_ok && host_address_length(chunk.host_offset, chunk.bytes,
                                     *host_packet_size(chunk.host_offset, chunk.bytes))
                     .has_value();
  // The second window rule needs no test for a later chunk: if the first chunk is outside the
  // window, the rule before it has already been chosen. Neither window rule applies from tile to
  // host, where the tile address is not part of the packet header.
  return first_broken({
      tile_rule(options.physical_tile),
      {"--tile-address", hex_number(options.tile_address),
       to_tile && first && !in_window(chunk.tile_address), WINDOW_RULE},
      {"--tile-address", hex_number(options.tile_address),
       to_tile && !in_window(chunk.tile_address),
       "with --bytes " + decimal(options.bytes) + " the transfer runs past " +
           hex_number(HOST_TILE_WINDOW_END) + ", the end of the window host packets reach"},
      {"--host-offset", hex_number(options.host_offset), !size_ok,
       "a chunk of " + decimal(chunk.bytes) + " bytes at host offset " +
           hex_number(chunk.host_offset) + " fits no packet size"},
      {"--host-offset", hex_number(options.host_offset), !address_length_ok,
       "host offset " + hex_number(chunk.host_offset) +
           " is past what a packet header can address"},
  });
}

// The planner's up-front checks, then each chunk's header, as plan_host_to_tile and
// plan_tile_to_host run them.
std::optional<std::string> explain_plan(const HostTransferOptions& options) {
  const bool to_tile = options.direction == HostDirection::HostToTile;
  // The tile address is held to the packet window's alignment when the tile receives, but just to
  // the short alignment when it sends.
  const std::uint32_t tile_align = to_tile ? HOST_TILE_ADDRESS_ALIGN : HOST_SHORT_ALIGN;
  // Zero bytes needs a rule of its own, because 0 is a multiple of any alignment and would pass
  // the next one.
  if (auto broken = first_broken({
          {"--bytes", decimal(options.bytes), options.bytes == 0,
           "must be at least " + decimal(HOST_SHORT_MIN_BYTES)},
          {"--bytes", decimal(options.bytes), options.bytes % HOST_SHORT_ALIGN != 0,
           "must be a multiple of " + decimal(HOST_SHORT_ALIGN)},
          {"--tile-address", hex_number(options.tile_address),
           options.tile_address % tile_align != 0,
           to_tile ? WINDOW_RULE : "must be a multiple of " + decimal(tile_align)},
          {"--host-offset", hex_number(options.host_offset),
           options.host_offset % HOST_SHORT_ALIGN != 0,
           "must be a multiple of " + decimal(HOST_SHORT_ALIGN)},
      })) {
    return broken;
  }
  // Set by the builder below while the planner runs, so the reason for a refused chunk outlives
  // the planner's own error.
  std::optional<std::string> refused;
  // Builds a chunk's header with the library's builder for this direction and returns the result
  // unchanged, so the planner sees what it would see in a real plan. On the way it records the
  // reason for the first refusal; later refusals do not overwrite it.
  const auto builder = [&](std::uint32_t tile, std::uint32_t host, std::uint32_t bytes) {
    Result<HostPacketHeader> header =
        to_tile ? host_to_tile_packet(options.physical_tile, tile, host, bytes)
                : tile_to_host_packet(options.physical_tile, host, bytes);
    if (!header && !refused) {
      // The header field stays empty because explain_chunk looks at the addresses and the length
      // alone.
      refused = explain_chunk(options, HostTransferChunk{tile, host, bytes, {}});
      // Keeps the rule that a refused header always leaves a sentence, even when none of the chunk
      // rules matches. Without it the code after the planner would blame the address space
      // instead.
      if (!refused) refused = "the library refuses the chunk at host offset " + hex_number(host);
    }
    return header;
  };
  const auto plan =
      plan_host_transfer(options.tile_address, options.host_offset, options.bytes,
                         to_tile ? HOST_TO_TILE_MAX_BYTES : TILE_TO_HOST_MAX_BYTES, builder);
  // Must be tested before the plan itself: the message below fits a planning failure that came
  // without a refused header.
  if (refused) return refused;
  if (!plan) {
    return "--host-offset " + hex_number(options.host_offset) + " with --bytes " +
           decimal(options.bytes) + ": the transfer passes the end of the 32-bit address space";
  }
  return std::nullopt;
}

}  // namespace

// Checks in two stages: the plan with its chunk headers, then the addresses used by the programs
// around them. Returns nothing when no rule is broken.
std::optional<std::string> explain_host_transfer(const HostTransferOptions& options) {
  const bool to_tile = options.direction == HostDirection::HostToTile;
  if (auto broken = explain_plan(options)) return broken;
  // The chunks are unwrapped below without a test, which rests on explain_plan having run first on
  // the same options and found nothing. Keep that order, and keep its checks in step with these
  // two planners.
  const Result<std::vector<HostTransferChunk>> chunks =
      to_tile ? plan_host_to_tile(options.physical_tile, options.tile_address, options.host_offset,
                                  options.bytes)
              : plan_tile_to_host(options.physical_tile, options.tile_address, options.host_offset,
                                  options.bytes);
  // A tile-to-host program sends one header per chunk and the closing one after them.
  const std::uint64_t last_header =
      std::uint64_t{options.packet_address} +
      (to_tile ? 0U : std::uint64_t{HOST_HEADER_WORDS} * WORD_BYTES * chunks->size());
  // From tile to host the payload itself is sent out of tile memory, so the start of each chunk
  // must be an address a send can name. From host to tile the payload arrives, and the question
  // does not come up.
  const bool payload_sends_ok =
      to_tile || std::all_of(chunks->begin(), chunks->end(), [](const HostTransferChunk& chunk) {
        return reachable_by_send(chunk.tile_address);
      });
  // The 32-bit overflow rule comes before the send limit because an overflowing header address
  // breaks both, and the earlier sentence is the one shown. Testing the last header covers the
  // ones before it, which lie lower: with three chunks from tile to host it is the closing header,
  // three header lengths past --packet-address.
  if (auto broken = first_broken({
          {"--packet-address", hex_number(options.packet_address),
           options.packet_address % PACKET_ALIGN != 0,
           "must be a multiple of " + decimal(PACKET_ALIGN)},
          {"--packet-address", hex_number(options.packet_address),
           last_header > std::numeric_limits<std::uint32_t>::max(),
           "the packet words pass the end of the 32-bit address space"},
          tile_rule(options.physical_tile),
          {"--command-address", hex_number(options.command_address),
           !to_tile && !in_window(options.command_address), WINDOW_RULE},
          {"--packet-address", hex_number(options.packet_address), !reachable_by_send(last_header),
           "the packet headers must start at most " + hex_number(SEND_LIMIT) +
               ", the highest address a send starts from"},
          {"--tile-address", hex_number(options.tile_address), !payload_sends_ok,
           "with --bytes " + decimal(options.bytes) + " a payload chunk starts past " +
               hex_number(SEND_LIMIT) + ", the highest address a send starts from"},
          {"--xreq-packet-address", hex_number(options.xreq_packet_address),
           options.xreq_packet_address % PACKET_ALIGN != 0,
           "must be a multiple of " + decimal(PACKET_ALIGN)},
          {"--physical-tile", decimal(options.physical_tile),
           host_endpoint_index(options.physical_tile) > MAX_HOST_ENDPOINT_INDEX,
           "its exchange-request endpoint " + decimal(host_endpoint_index(options.physical_tile)) +
               " is past the last one, " + decimal(MAX_HOST_ENDPOINT_INDEX)},
          {"--xreq-packet-address", hex_number(options.xreq_packet_address),
           !reachable_by_send(options.xreq_packet_address),
           "must be at most " + hex_number(SEND_LIMIT) +
               ", the highest address a send starts from"},
      })) {
    return broken;
  }
  return std::nullopt;
}

std::optional<std::string> explain_command_read(const CommandReadOptions& options) {
  // Sized for a single word. The result is used twice below: its absence is one rule, and the
  // addressing rule tests it again before unwrapping, since both conditions are evaluated while
  // the list is built.
  const Result<HostPacketSize> size = host_packet_size(options.host_offset, WORD_BYTES);
  // The send rule looks at the second of the two packets, one header length past --packet-address;
  // if that start is reachable, the first one is too.
  return first_broken({
      {"--packet-address", hex_number(options.packet_address),
       options.packet_address % PACKET_ALIGN != 0,
       "must be a multiple of " + decimal(PACKET_ALIGN)},
      {"--destination-address", hex_number(options.destination_address),
       !in_window(options.destination_address), WINDOW_RULE},
      {"--host-offset", hex_number(options.host_offset), !size,
       "must be a multiple of " + decimal(HOST_SHORT_ALIGN)},
      {"--host-offset", hex_number(options.host_offset),
       size && !host_address_length(options.host_offset, WORD_BYTES, *size),
       "is past what a packet header can address"},
      {"--packet-address", hex_number(options.packet_address),
       !reachable_by_send(std::uint64_t{options.packet_address} +
                          std::uint64_t{HOST_HEADER_WORDS} * WORD_BYTES),
       "the two packets there must start at most " + hex_number(SEND_LIMIT) +
           ", the highest address a send starts from"},
  });
}

namespace {

// Host command programs

// Host-program errors name the option at fault where the library's checks point at one.
Failure host_failure(const ExchangeError& error, const std::optional<std::string>& explanation) {
  // The explanation was worked out from the options without knowing which error would occur. It is
  // therefore used just for host packet errors and the send operand error; other kinds keep the
  // library's own text.
  const bool explainable =
      error.kind == ErrorKind::HostPacket ||
      error == ExchangeError::schedule(schedule_message::SEND_INSTRUCTION_OPERAND);
  if (explainable && explanation) return library_failure(error, *explanation);
  return library_failure(error);
}

// Unwraps a library result into `into`, or returns the failure to report and leaves `into`
// untouched. An empty return means success, so callers can test the failure inside an if and
// return early.
template <class T>
std::optional<Failure> take(Result<T> result, T& into,
                            const std::optional<std::string>& explanation) {
  if (!result) return host_failure(result.error(), explanation);
  into = *std::move(result);
  return std::nullopt;
}

// Assembles the target's program and the exchange request, then wraps them as one program or two.
// The first step that fails ends the report, so a program set comes back complete or not at all.
Served<loomwire::ProgramSet> host_transfer_report(const HostTransferOptions& options) {
  const bool to_tile = options.direction == HostDirection::HostToTile;
  // Worked out once, ahead of the assembly, and handed to the steps that follow. It is empty for
  // options that break no rule, and a failure then carries the library's words.
  const std::optional<std::string> why = explain_host_transfer(options);
  // Despite the type's name this holds the target program of either direction; both assemblers
  // give the same result type.
  TileToHostProgram target;
  if (auto failure =
          take(to_tile ? assemble_host_to_tile_target_program(
                             options.physical_tile, options.tile_address, options.host_offset,
                             options.bytes, options.packet_address)
                       : assemble_tile_to_host_target_program(
                             options.physical_tile, options.tile_address, options.host_offset,
                             options.bytes, options.packet_address, options.command_address),
               target, why))
    return std::unexpected(*failure);
  HostHierarchy hierarchy;
  if (auto failure = take(host_hierarchy(options.physical_tile), hierarchy, why))
    return std::unexpected(*failure);
  // Needed in both forms: the combined one takes just the packet words from it, the separate one
  // also its instructions.
  TileToHostProgram request;
  if (auto failure =
          take(assemble_host_xreq_program(options.physical_tile, options.xreq_packet_address),
               request, why))
    return std::unexpected(*failure);

  loomwire::ProgramSet report;
  report.title =
      std::string(to_tile ? "host to tile: " : "tile to host: ") + std::to_string(options.bytes) +
      " bytes between tile address " + hex_number(options.tile_address) + " of physical tile " +
      std::to_string(options.physical_tile) + " and host offset " + hex_number(options.host_offset);
  // In the combined form the target tile issues the request itself, so there is one program and
  // the request packet is stored on the target. Otherwise the request runs as a second program on
  // the tile the hierarchy names, and its packet is stored there.
  if (options.combined) {
    std::vector<Word> combined;
    if (auto failure = take(wrap_combined_host_operation(options.physical_tile, target.instructions,
                                                         options.xreq_packet_address),
                            combined, why))
      return std::unexpected(*failure);
    report.programs.push_back(tile_program(std::string(ROLE_COMBINED),
                                           "target issuing its own exchange request", std::nullopt,
                                           options.physical_tile, std::move(combined)));
    // The tile recorded here matters beyond the printout, since host_overlap_warnings compares
    // regions of the same physical tile. In this form the request packet can collide with the
    // payload and the packet words.
    report.stored.push_back({"exchange-request packet", options.physical_tile,
                             options.xreq_packet_address, request.packet_words});
  } else {
    std::vector<Word> xreq;
    if (auto failure =
            take(wrap_host_xreq_operation(hierarchy.xreq_physical_tile, request.instructions), xreq,
                 why))
      return std::unexpected(*failure);
    std::vector<Word> wrapped;
    if (auto failure = take(wrap_host_target_operation(options.physical_tile, target.instructions),
                            wrapped, why))
      return std::unexpected(*failure);
    report.programs.push_back(tile_program(std::string(ROLE_XREQ), "exchange request", std::nullopt,
                                           hierarchy.xreq_physical_tile, std::move(xreq)));
    report.programs.push_back(tile_program(std::string(ROLE_TARGET), "", std::nullopt,
                                           options.physical_tile, std::move(wrapped)));
    report.stored.push_back({"exchange-request packet", hierarchy.xreq_physical_tile,
                             options.xreq_packet_address, request.packet_words});
  }
  report.stored.push_back(
      {"packet words", options.physical_tile, options.packet_address, target.packet_words});
  return report;
}

// The assembled instructions go into the report as they are, without the wrapping step that
// transfers need. Program and packet words are both placed on physical tile 0, which is why the
// command has no tile option.
Served<loomwire::ProgramSet> command_read_report(const CommandReadOptions& options) {
  TileToHostProgram program;
  if (auto failure =
          take(assemble_host_command_read_program(options.packet_address,
                                                  options.destination_address, options.host_offset),
               program, explain_command_read(options)))
    return std::unexpected(*failure);
  loomwire::ProgramSet report;
  report.title = "command read: one word from host offset " + hex_number(options.host_offset) +
                 " to tile address " + hex_number(options.destination_address);
  report.programs.push_back(tile_program(std::string(ROLE_COMBINED), "command reader", std::nullopt,
                                         0, std::move(program.instructions)));
  report.stored.push_back({"packet words", 0, options.packet_address, program.packet_words});
  return report;
}

}  // namespace

std::vector<std::string> host_overlap_warnings(const HostTransferOptions& options,
                                               const std::vector<StoredWords>& stored) {
  struct Region {
    std::string what;
    std::uint16_t physical;
    // Half-open range in 64 bits, so a region that ends at or past the top of the 32-bit space
    // does not wrap to a small end address.
    std::uint64_t begin, end;
  };
  std::vector<Region> regions{{"the payload", options.physical_tile, options.tile_address,
                               std::uint64_t{options.tile_address} + options.bytes}};
  for (const StoredWords& words : stored) {
    regions.push_back({"the " + words.what, words.physical, words.address,
                       words.address + (std::uint64_t{4} * words.words.size())});
  }
  // The printed end is exclusive, one past the last byte, and is capped at the largest 32-bit
  // value because hex_number is given 32 bits.
  const auto span = [](const Region& region) {
    return hex_number(static_cast<std::uint32_t>(region.begin)) + ".." +
           hex_number(static_cast<std::uint32_t>(std::min<std::uint64_t>(region.end, UINT32_MAX)));
  };
  std::vector<std::string> warnings;
  for (std::size_t i = 0; i < regions.size(); ++i) {
    // Starting at i + 1 visits a pair once and never compares a region with itself.
    for (std::size_t j = i + 1; j < regions.size(); ++j) {
      const Region& a = regions[i];
      const Region& b = regions[j];
      // Regions on different tiles cannot collide, and ranges that merely touch do not count: a
      // packet at 0x50160 is clear of a payload ending at 0x50160.
      if (a.physical != b.physical || a.end <= b.begin || b.end <= a.begin) continue;
      warnings.push_back(b.what + " at " + span(b) + " and " + a.what + " at " + span(a) +
                         " share bytes of physical tile " + std::to_string(a.physical));
    }
  }
  return warnings;
}

int run_host_transfer(const HostTransferOptions& options, const Output& output) {
  const Served<loomwire::ProgramSet> report = host_transfer_report(options);
  if (report) {
    // Warnings go to the error stream, ahead of the report, so they stay out of the printed
    // programs or JSON. They do not affect the returned status.
    for (const std::string& warning : host_overlap_warnings(options, report->stored))
      output.err << Style{output.color}.paint("warning: ", "1;33") << warning << '\n';
  }
  return print_program_set(report, output);
}

int run_command_read(const CommandReadOptions& options, const Output& output) {
  return print_program_set(command_read_report(options), output);
}

namespace {

// The options both host transfer commands share, in the order their help lists them.
void add_host_transfer_options(CLI::App& command, HostTransferOptions& host, CommandLine& line) {
  // The direction is read here to choose the options, so the caller must set it before this runs.
  const bool tile_to_host = host.direction == HostDirection::TileToHost;
  number(command, "--physical-tile", host.physical_tile, "target physical tile, 0 to 4095")
      ->required();
  number(command, "--tile-address", host.tile_address, "byte address in tile memory",
         NumberKind::Address)
      ->required();
  number(command, "--host-offset", host.host_offset, "byte offset in host memory",
         NumberKind::Address)
      ->required();
  number(command, "--bytes", host.bytes, "length in bytes")->required();
  number(command, "--packet-address", host.packet_address,
         "tile byte address where the packet words are stored", NumberKind::Address)
      ->required();
  // Just the tile-to-host program ends with a read packet that names this address, so the other
  // command does not offer the option.
  if (tile_to_host) {
    number(command, "--command-address", host.command_address,
           "tile byte address the closing read packet names", NumberKind::Address)
        ->required();
  }
  number(command, "--xreq-packet-address", host.xreq_packet_address,
         "tile byte address of the two-word exchange-request packet", NumberKind::Address)
      ->required();
  command.add_flag("--combined", host.combined,
                   "the target issues its own exchange request: print one program");
  line.add_json_flag(command);
  line.add_result_option(command);
}

CLI::App* add_host_transfer_command(CLI::App& app, CommandLine& line, HostDirection direction) {
  // Shared with the callback, because the parser fills the options and the command runs after this
  // function has returned. The lambda's copy of the pointer keeps them alive until then.
  auto host = std::make_shared<HostTransferOptions>();
  host->direction = direction;
  const bool to_tile = direction == HostDirection::HostToTile;
  CLI::App* command = line.add_command(
      app, to_tile ? "host-to-tile" : "tile-to-host",
      to_tile ? "programs that bring host memory into a tile"
              : "programs that copy tile memory to the host",
      [host](std::istream&, const Output& output) { return run_host_transfer(*host, output); });
  add_host_transfer_options(*command, *host, line);
  return command;
}

}  // namespace

// The two transfer commands come from one helper and differ in direction, name and footer; the
// command read is set up here directly because its options are different.
void add_host_commands(CLI::App& app, CommandLine& line) {
  add_host_transfer_command(app, line, HostDirection::HostToTile)
      ->footer(
          "Example: loomwire host-to-tile --physical-tile 0x104 --tile-address 0x50120 "
          "--host-offset 0x40 --bytes 64 --packet-address 0x50170 --xreq-packet-address 0x50120");
  add_host_transfer_command(app, line, HostDirection::TileToHost)
      ->footer(
          "Example: loomwire tile-to-host --physical-tile 0x104 --tile-address 0x50120 "
          "--host-offset 0x40 --bytes 64 --packet-address 0x50200 --command-address 0x50180 "
          "--xreq-packet-address 0x50240");

  // Held by a shared pointer for the same reason as the transfer options: the callback uses them
  // after registration is over.
  auto read = std::make_shared<CommandReadOptions>();
  CLI::App* command = line.add_command(
      app, "command-read",
      "the program of physical tile 0 that reads one command word from the host",
      [read](std::istream&, const Output& output) { return run_command_read(*read, output); });
  number(*command, "--packet-address", read->packet_address,
         "tile byte address where the packet words are stored", NumberKind::Address)
      ->required();
  number(*command, "--destination-address", read->destination_address,
         "tile byte address that receives the command word", NumberKind::Address)
      ->required();
  number(*command, "--host-offset", read->host_offset,
         "byte offset of the command word in host memory", NumberKind::Address)
      ->required();
  command->footer(
      "Example: loomwire command-read --packet-address 0x50160 --destination-address 0x50180 "
      "--host-offset 0x1000");
  line.add_json_flag(*command);
  line.add_result_option(*command);
}

}  // namespace loomwire::tool
