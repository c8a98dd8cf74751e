# Every value class's constructor refuses a bad call with an error naming the argument at fault and
# the rule it breaks, never pybind11's generic "incompatible constructor arguments".
import inspect
import re

import pytest

import loomwire
from loomwire import (CompileOptions, CompiledExchange, DecodedInstruction, ExchangeFigures, Field,
                      Finding, HostHierarchy, HostPacketHeader, HostTransferChunk, LayoutEntry,
                      MulticastPlan, NormalizedSend, Plan, ProgramSet, StoredWords, TileProgram,
                      TileToHostProgram, Transfer, TransferPlacement, TransferReceiver, CheckReport)

CASES = [
    # (name, call, exception, message)
    ("transfer_nothing", lambda: Transfer(), TypeError,
     "Transfer() missing required argument 'sender'"),
    ("transfer_no_words", lambda: Transfer(sender=0, receivers=[]), TypeError,
     "Transfer() missing required argument 'words'"),
    ("transfer_no_receivers", lambda: Transfer(sender=0, words=1), TypeError,
     "Transfer() missing required argument 'receivers'"),
    ("transfer_mistyped_keyword", lambda: Transfer(sendr=0, words=1, receivers=[]), TypeError,
     "Transfer() got an unexpected keyword argument 'sendr'; its arguments are sender, "
     "source_address, words, receivers, after"),
    ("transfer_twice", lambda: Transfer(0, sender=0, words=1, receivers=[]), TypeError,
     "Transfer() got multiple values for argument 'sender'"),
    ("transfer_too_many", lambda: Transfer(0, 0, 1, [], [], 5), TypeError,
     "Transfer() takes at most 5 arguments (6 given)"),
    ("transfer_sender_text", lambda: Transfer(sender="0", words=1, receivers=[]), TypeError,
     "sender: must be an int, not str"),
    ("receiver_nothing", lambda: TransferReceiver(), TypeError,
     "TransferReceiver() missing required argument 'tile'"),
    ("receiver_negative_tile", lambda: TransferReceiver(tile=-1), ValueError,
     "tile -1: must be 0 to 65535"),
    ("receiver_mistyped", lambda: TransferReceiver(tiel=1), TypeError,
     "TransferReceiver() got an unexpected keyword argument 'tiel'; its arguments are tile, "
     "address"),
    ("program_physical_too_large", lambda: TileProgram(physical=70000), ValueError,
     "physical 70000: must be 0 to 65535"),
    ("program_role_number", lambda: TileProgram(role=3), TypeError, "role: must be a str, not int"),
    ("program_logical_float", lambda: TileProgram(logical=1.0), TypeError,
     "logical: must be an int, not float"),
    ("set_title_number", lambda: ProgramSet(title=3), TypeError, "title: must be a str, not int"),
    ("set_stored_wrong", lambda: ProgramSet(stored=[1]), TypeError,
     "stored[0]: must be a StoredWords, not int"),
    ("stored_physical", lambda: StoredWords(physical=-1), ValueError,
     "physical -1: must be 0 to 65535"),
    ("layout_nothing", lambda: LayoutEntry(), TypeError,
     "LayoutEntry() missing required argument 'tile'"),
    ("plan_mistyped", lambda: Plan(sendr=[0] * 9), TypeError,
     "Plan() got an unexpected keyword argument 'sendr'; its arguments are sender, receiver"),
    ("plan_short_row", lambda: Plan(sender=[1]), ValueError, "sender: must hold 9 words, not 1"),
    ("multicast_short_row", lambda: MulticastPlan(receivers=[[1]]), ValueError,
     "receivers[0]: must hold 9 words, not 1"),
    ("normalized_negative", lambda: NormalizedSend(position=-1), ValueError,
     "position -1: must be 0 to 18446744073709551615"),
    ("header_negative", lambda: HostPacketHeader(word0=-1), ValueError,
     "word0 -1: must be 0 to 4294967295"),
    ("header_float", lambda: HostPacketHeader(word1=1.0), TypeError,
     "word1: must be an int, not float"),
    ("chunk_header_number", lambda: HostTransferChunk(header=1), TypeError,
     "header: must be a HostPacketHeader, not int"),
    ("hierarchy_too_large", lambda: HostHierarchy(xreq_physical_tile=70000), ValueError,
     "xreq_physical_tile 70000: must be 0 to 65535"),
    ("host_program_negative", lambda: TileToHostProgram(packet_words=[-1]), ValueError,
     "packet_words[0] -1: must be 0 to 4294967295"),
    ("decoded_negative", lambda: DecodedInstruction(word=-1), ValueError,
     "word -1: must be 0 to 4294967295"),
    ("decoded_kind_number", lambda: DecodedInstruction(kind=3), TypeError,
     "kind: must be a InstructionKind, not int"),
    ("field_nothing", lambda: Field(), TypeError, "Field() missing required argument 'shift'"),
    ("field_negative", lambda: Field(shift=-1, width=3), ValueError,
     "shift -1: must be 0 to 4294967295"),
    ("options_budget_negative", lambda: CompileOptions(improvement_budget=-1), ValueError,
     "improvement_budget -1: must be 0 to 4294967295"),
    ("options_scheduler_number", lambda: CompileOptions(scheduler=5), TypeError,
     "scheduler: must be a Scheduler, not int"),
    ("options_mistyped", lambda: CompileOptions(budget=1), TypeError,
     "CompileOptions() got an unexpected keyword argument 'budget'; its arguments are "
     "scheduler, improvement_budget, max_program_words"),
    ("placement_negative", lambda: TransferPlacement(offset=-1), ValueError,
     "offset -1: must be 0 to 4294967295"),
    ("figures_ratio_text", lambda: ExchangeFigures(ratio="x"), TypeError,
     "ratio: must be a float, not str"),
    ("figures_optimal_number", lambda: ExchangeFigures(optimal=1), TypeError,
     "optimal: must be a bool, not int"),
    ("compiled_programs_number", lambda: CompiledExchange(programs=1), TypeError,
     "programs: must be a ProgramSet, not int"),
    ("finding_message_number", lambda: Finding(message=1), TypeError,
     "message: must be a str, not int"),
    ("report_findings_numbers", lambda: CheckReport(findings=[1]), TypeError,
     "findings[0]: must be a Finding, not int"),
]


@pytest.mark.parametrize("name,call,exception,message", CASES, ids=[case[0] for case in CASES])
def test_bad_constructor_calls_name_the_argument(name, call, exception, message):
    with pytest.raises(exception) as raised:
        call()
    assert str(raised.value) == message
    if "()" not in message:  # not Python's own words about the call's shape
        assert raised.value.path == re.split(r"[ :]", message, maxsplit=1)[0]


VALUE_CLASSES = [cls for cls in vars(loomwire).values()
                 if inspect.isclass(cls) and cls.__module__ == "loomwire"
                 and "__init__" in cls.__dict__ and not issubclass(cls, BaseException)
                 and "Overloaded function" in (cls.__init__.__doc__ or "")]


def test_every_value_class_explains_its_arguments():
    assert len(VALUE_CLASSES) >= 20
    for cls in VALUE_CLASSES:
        with pytest.raises(TypeError) as raised:
            cls(no_such_argument=1)
        assert str(raised.value).startswith(
            f"{cls.__name__}() got an unexpected keyword argument 'no_such_argument'"), cls
        assert "incompatible" not in str(raised.value)


def test_the_typed_signature_comes_first_in_help():
    text = Transfer.__init__.__doc__
    assert "sender: int, source_address: int = 0, words: int, receivers: " in text
    assert "handle" not in Plan.__init__.__doc__ and "Sequence[int]" in Plan.__init__.__doc__
