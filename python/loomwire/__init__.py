"""loomwire: exchange code generation for the T1472 tile processor.

The library's operations on plain Python values: words and rows are lists of ``int`` (any
sequence of ints is accepted), results are small immutable classes, and every failure raises
:class:`ExchangeError`. Operations that rewrite a row or word in C++ return the new value here
and leave their argument alone.

>>> import loomwire
>>> plan = loomwire.Topology.t1472().point_to_point(0, 1286, 3)
>>> plan.sender[:3]
[1098907651, 1084227718, 2017460225]
"""

import collections.abc as _abc
import json as _json
import os as _os

try:
    from loomwire import _loomwire
except ImportError as _missing:
    if _missing.name not in ("loomwire._loomwire", "loomwire"):
        raise
    raise ImportError(
        f"the compiled part of loomwire (_loomwire) is missing from "
        f"{_os.path.dirname(__file__)}: build the CMake target loomwire_python in that build "
        f"tree (cmake --build <build dir> --target loomwire_python), or install the package "
        f"with pip (see docs/python.md)", name="loomwire._loomwire") from None
from loomwire._loomwire import *  # noqa: F401,F403 (the compiled module's public names)
from loomwire._loomwire import __version__  # noqa: F401


class _ComparedByFields:
    """Equality, hashing and pickling of an error from its `_fields` tuple."""

    def __eq__(self, other):
        if not isinstance(other, type(self)):
            return NotImplemented
        return self._fields == other._fields

    def __hash__(self):
        return hash(self._fields)

    def __reduce__(self):
        return (type(self), self._fields)


class ExchangeError(_ComparedByFields, ValueError):
    """A library error: ``kind`` (an :class:`ErrorKind`) and its payload.

    ``value`` is the offending number (Tile, Count, Address) or the cycles (PlanOffsetRange),
    ``maximum`` the largest offset a row could take (PlanOffsetRange), ``message`` the static text
    of a Schedule error. ``repr`` is the debug form (``Tile(1472)``), ``str`` a sentence.
    Errors compare equal when kind and payload are equal.
    """

    def __init__(self, kind, value=0, maximum=0, message=""):
        kind = ErrorKind(kind)  # noqa: F405
        if kind not in ErrorKind.__members__.values():  # noqa: F405
            raise ValueError(f"no ErrorKind has the number {int(kind)}")
        self._fields = (kind, int(value), int(maximum), str(message))
        super().__init__(_loomwire._error_sentence(*self._fields))

    kind = property(lambda self: self._fields[0], doc="The ErrorKind.")
    value = property(lambda self: self._fields[1], doc="The offending number, or the cycles.")
    maximum = property(lambda self: self._fields[2], doc="PlanOffsetRange: the largest offset.")
    message = property(lambda self: self._fields[3], doc="Schedule: the static message.")
    path = property(lambda self: getattr(self, "_path", ""),
                    doc="The place of the fault in the call's arguments, where the library "
                        "explains it (``receiver_logical[1]``); empty otherwise.")

    def __repr__(self):
        return _loomwire._error_debug_form(*self._fields)


    # One factory per kind, named as the C++ ones.
    @classmethod
    def tile(cls, logical):
        return cls(ErrorKind.Tile, logical)  # noqa: F405

    @classmethod
    def duplicate_tile(cls):
        return cls(ErrorKind.DuplicateTile)  # noqa: F405

    @classmethod
    def count(cls, words):
        return cls(ErrorKind.Count, words)  # noqa: F405

    @classmethod
    def receiver_set(cls):
        return cls(ErrorKind.ReceiverSet)  # noqa: F405

    @classmethod
    def schedule(cls, text):
        return cls(ErrorKind.Schedule, message=text)  # noqa: F405

    @classmethod
    def plan_offset_range(cls, cycles, largest):
        return cls(ErrorKind.PlanOffsetRange, cycles, largest)  # noqa: F405

    @classmethod
    def address(cls, byte_address):
        return cls(ErrorKind.Address, byte_address)  # noqa: F405

    @classmethod
    def host_packet(cls):
        return cls(ErrorKind.HostPacket)  # noqa: F405


_loomwire._set_error_class(ExchangeError)


class CompileError(_ComparedByFields, ValueError):
    """The exchange compiler's failure: the index of the ``transfer`` at fault, the ``kind`` (a
    :class:`CompileErrorKind`), the library's ``error`` (an :class:`ExchangeError`) for kind
    Library, for BufferPastMemory (``Address`` of the buffer) and ProgramTooLong (``Count`` of the
    program's words, the limit its maximum), else None, and the ``after`` entry for the kinds about
    one (BufferPastMemory: the receiver's index, or SOURCE_BUFFER; ProgramTooLong: the tile).
    ``repr`` is the debug form, ``str`` a sentence naming the transfer.
    """

    def __init__(self, transfer, kind, error=None, after=None):
        kind = CompileErrorKind(kind)  # noqa: F405
        if kind not in CompileErrorKind.__members__.values():  # noqa: F405
            raise ValueError(f"no CompileErrorKind has the number {int(kind)}")
        if error is not None and not isinstance(error, ExchangeError):
            raise TypeError(f"error must be an ExchangeError or None, not {type(error).__name__}")
        if kind == CompileErrorKind.Library:  # noqa: F405
            if after is not None:
                raise ValueError("after must be None for kind Library: no after entry is at fault")
        elif after is None:
            raise ValueError(f"after is required for kind {kind.name}: the entry at fault")
        else:
            after = int(after)
        self._fields = (int(transfer), kind, error, after)
        inner = error if error is not None else ExchangeError(ErrorKind.Tile)  # noqa: F405
        self._debug_form, sentence = _loomwire._compile_error_forms(
            int(transfer), kind, *inner._fields, after or 0)
        super().__init__(sentence)

    transfer = property(lambda self: self._fields[0], doc="The index of the transfer at fault.")
    kind = property(lambda self: self._fields[1], doc="The CompileErrorKind.")
    error = property(lambda self: self._fields[2],
                     doc="The library's ExchangeError, for the kinds that carry one.")
    after = property(lambda self: self._fields[3],
                     doc="The offending `after` entry; None for kind Library.")
    path = property(lambda self: getattr(self, "_path", f"transfers[{self._fields[0]}]"),
                    doc="The place in the transfer list at fault (`transfers[3].receivers[1].tile`):"
                        " the key where the list compiled is known, else the transfer.")

    def __repr__(self):
        return self._debug_form



_loomwire._set_compile_error_class(CompileError)

# The compiled classes are the package's own: name them so in reprs, help() and tracebacks.
for _value in list(vars(_loomwire).values()):
    if isinstance(_value, type) and _value.__module__ == _loomwire.__name__:
        _value.__module__ = __name__
del _value

# A program set is a sequence of its programs (len, indexing, iteration, index, count).
_abc.Sequence.register(ProgramSet)  # noqa: F405


def program_set_json(program_set, roles=None):
    """The program-set JSON document the ``loomwire`` tool reads (``timeline``, ``check``), as a
    dict: the library's writer (``write_program_set``) read back.

    ``roles`` optionally names each program (a sequence as long as the programs), in place of
    the roles the programs carry; the tool shows the name beside the tile.
    """
    programs = program_set.programs
    if roles is not None and len(roles) != len(programs):
        raise ValueError(f"roles names {len(roles)} programs, the set has {len(programs)}")
    document = _json.loads(_loomwire.write_program_set(program_set))
    if roles is not None:
        for entry, role in zip(document["programs"], roles):
            entry["role"] = str(role)
    return document


def _with_roles(program_set, roles):
    """The set with each program's role replaced by the matching entry of ``roles``."""
    if roles is None:
        return program_set
    programs = program_set.programs
    if len(roles) != len(programs):
        raise ValueError(f"roles names {len(roles)} programs, the set has {len(programs)}")
    return ProgramSet(horizon=program_set.horizon, title=program_set.title, programs=[
        TileProgram(physical=p.physical, logical=p.logical, words=p.words, role=str(role),
                    description=p.description)
        for p, role in zip(programs, roles)])


def draw_timeline(program_set, roles=None, tiles=None, cycles=None, overview=False, tool=None,
                  bottleneck_tile=None):
    """The SVG timeline of a program set as text, drawn in-process as ``loomwire timeline`` does.

    ``roles`` optionally names each program. ``tiles`` and ``cycles`` keep only those tiles
    (logical numbers where the set has them) and cycles, each as ``"A..B"`` or ``(first, last)``,
    inclusive; ``overview=True`` draws the whole-die overview instead (tiles by time, each cell's
    tile-cycles split into data, waiting and idle), marking ``bottleneck_tile`` (a compiled
    exchange's ``figures.bottleneck_tile``) when given. ``tool`` is accepted for older callers
    and not used: no ``loomwire`` executable is needed. Raises ValueError for a window that
    cannot be met or a timeline too large to draw.
    """
    del tool
    return _loomwire.draw_timeline(_with_roles(program_set, roles), tiles=tiles, cycles=cycles,
                                   overview=overview, bottleneck_tile=bottleneck_tile)


def trace(program_set, roles=None, transfers=None, placements=None, tiles=None, cycles=None,
          group=1, bucket=0):
    """The program set as a Trace Event Format document (JSON text), one cycle as one microsecond.

    With the transfers a compile was given and its ``placements``, every send and receive slice
    names its transfer; flows run from each send to where its data lands either way. ``tiles``
    and ``cycles`` keep a window as ``draw_timeline`` does (slices cut at its edges, flows with
    both ends inside). ``group`` above 1 (tiles per track) or ``bucket`` above 0 (cycles per
    bucket) aggregate the trace: each slice counts the tile-cycles of each activity, without
    flows. Raises ValueError for a window that cannot be met or a group of 0.
    """
    return _loomwire.trace(_with_roles(program_set, roles), transfers=transfers,
                           placements=placements, tiles=tiles, cycles=cycles, group=group,
                           bucket=bucket)
