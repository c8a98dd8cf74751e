# Program sets built from the library's parts in Python, as the tool's p2p command builds them.
import loomwire
from loomwire import ProgramSet, TileProgram


def point_to_point_set(topology, sender, receiver, count, send_address, receive_address):
    """The program set of one point-to-point exchange: both rows patched and finished."""
    plan = topology.point_to_point(sender, receiver, count)
    sender_row = loomwire.patch_sender_address(plan.sender, send_address)
    receiver_row = loomwire.finalize_point_receiver(plan.receiver, topology.physical(sender))
    receiver_row = loomwire.patch_receiver_address(receiver_row, receive_address)
    horizon = max(loomwire.plan_event_cycles(sender_row), loomwire.plan_event_cycles(receiver_row))
    programs = []
    for tile, row in ((sender, sender_row), (receiver, receiver_row)):
        builder = loomwire.PlanProgramBuilder()
        builder.append_scheduled_row(row)
        programs.append(TileProgram(physical=topology.physical(tile), logical=tile,
                                    words=builder.finish(horizon)))
    return ProgramSet(horizon=horizon, programs=programs)


def all_to_all(tiles, words, send_address=0x52000, receive_base=0x60000):
    """Every tile sends `words` words to every other; each receiver keeps one slot per sender."""
    return [loomwire.Transfer(
                sender=sender, source_address=send_address, words=words,
                receivers=[loomwire.TransferReceiver(tile=receiver,
                                                     address=receive_base + index * words * 4)])
            for index, sender in enumerate(tiles) for receiver in tiles if receiver != sender]


def composed_by_hand(topology, transfers):
    """The point-to-point transfers placed one after another, each at the first cycle both of its
    tiles are free, every program finished at the last row's end."""
    builders = {}
    for transfer in transfers:
        (receiver,) = transfer.receivers
        plan = topology.point_to_point(transfer.sender, receiver.tile, transfer.words)
        rows = {
            transfer.sender: loomwire.patch_sender_address(plan.sender, transfer.source_address),
            receiver.tile: loomwire.patch_receiver_address(
                loomwire.finalize_point_receiver(plan.receiver, topology.physical(transfer.sender)),
                receiver.address),
        }
        for tile in rows:
            builders.setdefault(tile, loomwire.PlanProgramBuilder())
        offset = max(builders[tile].event_cycles for tile in rows)
        for tile, row in rows.items():
            builders[tile].append_scheduled_row_at(row, offset)
    horizon = max(builder.event_cycles for builder in builders.values())
    return ProgramSet(horizon=horizon, programs=[
        TileProgram(physical=topology.physical(tile), logical=tile, words=builder.finish(horizon))
        for tile, builder in sorted(builders.items())])
