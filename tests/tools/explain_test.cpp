// The tool's explanations agree with the library: a rule is named exactly when the library
// refuses the options, and the limits it names are the library's own.
#include "explain.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "host_commands.hpp"
#include "loomwire/loomwire.hpp"

namespace loomwire::tool {
namespace {

// What the host command runs, in its order; the first error or none.
std::optional<ExchangeError> host_command_error(const HostTransferOptions& o) {
  // The direction selects the assembler, and the command address is passed on for tile to host
  // alone.
  const bool to_tile = o.direction == HostDirection::HostToTile;
  const Result<TileToHostProgram> target =
      to_tile ? assemble_host_to_tile_target_program(o.physical_tile, o.tile_address, o.host_offset,
                                                     o.bytes, o.packet_address)
              : assemble_tile_to_host_target_program(o.physical_tile, o.tile_address, o.host_offset,
                                                     o.bytes, o.packet_address, o.command_address);
  // The early returns keep the order of the checks: target program, then hierarchy, then request
  // packet. With several bad options the first failing step decides the error, so reordering these
  // lines would change which rule the tests expect.
  if (!target) return target.error();
  if (auto hierarchy = host_hierarchy(o.physical_tile); !hierarchy) return hierarchy.error();
  if (auto request = assemble_host_xreq_program(o.physical_tile, o.xreq_packet_address); !request)
    return request.error();
  return std::nullopt;
}

// Selects the refusals that must come with an explanation: those of kind HostPacket, plus one
// particular schedule message. That message is matched by the whole error, so other schedule
// errors do not count.
bool explained_kind(const ExchangeError& error) {
  return error.kind == ErrorKind::HostPacket ||
         error == ExchangeError::schedule(schedule_message::SEND_INSTRUCTION_OPERAND);
}

// Values at and around every edge the host checks have.
const std::uint16_t TILES[] = {0, 0x104, 0x6FF, 0x700, 4095, 4096};
// The last address sits 32 bytes below 2^32. Adding 64 bytes in 32-bit arithmetic would wrap to
// 0x20, so a range check that lets the sum overflow would show up here.
const std::uint32_t TILE_ADDRESSES[] = {0,       0x4FFE0, 0x50000, 0x50004, 0x50120,   0x50124,
                                        0x53FC0, 0x53FE0, 0x54000, 0xFFF00, 0xFFFFFFE0};
// The last offset tests the same wrap: 0xFFFFFF00 plus 1024 bytes passes 2^32 and would leave
// 0x300.
const std::uint32_t HOST_OFFSETS[] = {0, 0x2, 0x40, 0xFC0, 0x1FFFFFC0, 0x20000000, 0xFFFFFF00};
const std::uint32_t BYTES[] = {0, 3, 4, 60, 64, 100, 1024, 1028, 5000};
const std::uint32_t PACKET_ADDRESSES[] = {0x50170, 0x50174, 0xFFFF8, 0x100000, 0xFFFFFFF8};

TEST(ExplainHostTransferTest, NamesARuleExactlyWhenTheLibraryRefuses) {
  std::size_t refused = 0, accepted = 0;
  // The loops try 2 x 6 x 11 x 7 x 9 x 5 = 41580 combinations, so another value in one of the
  // tables multiplies the run time.
  for (const HostDirection direction : {HostDirection::HostToTile, HostDirection::TileToHost}) {
    for (const std::uint16_t tile : TILES) {
      for (const std::uint32_t tile_address : TILE_ADDRESSES) {
        for (const std::uint32_t host_offset : HOST_OFFSETS) {
          for (const std::uint32_t bytes : BYTES) {
            for (const std::uint32_t packet : PACKET_ADDRESSES) {
              // The last two addresses are derived from loop values instead of having loops of
              // their own. Tile address 0x50120 has bit 0x20 set and gives command address
              // 0x50180, while 0x50000 gives 0x50184. Likewise host offset 0x40 gives request
              // packet 0x50248 and offset 0 gives 0x50244. Both a multiple of 8 and a misaligned
              // value therefore occur without more nesting.
              const HostTransferOptions options{
                  .direction = direction,
                  .physical_tile = tile,
                  .tile_address = tile_address,
                  .host_offset = host_offset,
                  .bytes = bytes,
                  .packet_address = packet,
                  .command_address = (tile_address & 0x20) != 0 ? 0x50180U : 0x50184U,
                  .xreq_packet_address = (host_offset & 0x40) != 0 ? 0x50248U : 0x50244U};
              const std::optional<ExchangeError> error = host_command_error(options);
              const std::optional<std::string> why = explain_host_transfer(options);
              SCOPED_TRACE(why.value_or("accepted"));
              // There are three outcomes. An explained refusal needs a reason, an acceptance must
              // have none, and a refusal of another kind is passed over without a check or a
              // count.
              if (error && explained_kind(*error)) {
                ++refused;
                // The assertion ends the test at the first disagreement, which also protects the
                // dereference of the reason below.
                ASSERT_TRUE(why.has_value())
                    << tile << " " << tile_address << " " << host_offset << " " << bytes << " "
                    << packet << " " << to_string(*error);
                EXPECT_EQ(why->rfind("--", 0), 0U) << "names the option first";
              } else if (!error) {
                ++accepted;
                ASSERT_FALSE(why.has_value()) << tile << " " << tile_address << " " << host_offset
                                              << " " << bytes << " " << packet;
              }
            }
          }
        }
      }
    }
  }
  // The two counters prove that both branches ran; a sweep that reached neither would otherwise
  // pass without checking anything.
  EXPECT_GT(refused, 0U);
  EXPECT_GT(accepted, 0U);
}

TEST(ExplainHostTransferTest, FirstRuleFollowsTheLibraryOrder) {
  // Six options break a rule at once, so the answer shows which rule is looked at first. The
  // direction and command address keep their defaults.
  HostTransferOptions options{.physical_tile = 4096,
                              .tile_address = 0x50124,
                              .host_offset = 0x42,
                              .bytes = 3,
                              .packet_address = 0x50174,
                              .xreq_packet_address = 0x50244};
  const std::string expected[] = {
      "--bytes 3: must be a multiple of 4",
      "--tile-address 0x50124: must be a multiple of 32 inside 0x50000..0x53fe0",
      "--host-offset 0x42: must be a multiple of 4",
      "--physical-tile 4096: must be 0 to 4095",
      "--packet-address 0x50174: must be a multiple of 8",
      "--xreq-packet-address 0x50244: must be a multiple of 8",
  };
  // Mend one option after another, in the order the rules are named.
  for (const std::string& want : expected) {
    EXPECT_EQ(explain_host_transfer(options), want);
    // The expected text picks the option to mend, and the replacement must satisfy its rule or the
    // next round would name the same option again. For example, after "--bytes 3" the size becomes
    // 64 and the following call should complain about the tile address.
    if (want.starts_with("--bytes")) options.bytes = 64;
    if (want.starts_with("--tile-address")) options.tile_address = 0x50120;
    if (want.starts_with("--host-offset")) options.host_offset = 0x40;
    if (want.starts_with("--physical-tile")) options.physical_tile = 0x104;
    if (want.starts_with("--packet-address")) options.packet_address = 0x50170;
    if (want.starts_with("--xreq")) options.xreq_packet_address = 0x50240;
  }
  // With the six mended nothing may be left to explain.
  EXPECT_EQ(explain_host_transfer(options), std::nullopt);
}

TEST(ExplainCommandReadTest, NamesARuleExactlyWhenTheLibraryRefuses) {
  for (const std::uint32_t packet : PACKET_ADDRESSES) {
    for (const std::uint32_t destination : TILE_ADDRESSES) {
      for (const std::uint32_t host_offset : HOST_OFFSETS) {
        const CommandReadOptions options{packet, destination, host_offset};
        const auto program = assemble_host_command_read_program(packet, destination, host_offset);
        const std::optional<std::string> why = explain_command_read(options);
        SCOPED_TRACE(why.value_or("accepted"));
        // This is stricter than the transfer sweep: a refusal of a kind that is not explained must
        // also yield no reason. The error is read after the check for failure, because a
        // successful result has none.
        EXPECT_EQ(why.has_value(), !program && explained_kind(program.error()))
            << packet << " " << destination << " " << host_offset;
      }
    }
  }
}

}  // namespace
}  // namespace loomwire::tool
