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
