# The type stubs describe the module as it is: every public name, every class member and every
# parameter name, and nothing more.
import ast
import inspect
import pathlib

import pytest

import loomwire

STUB = pathlib.Path(loomwire.__file__).with_name("__init__.pyi")
TREE = ast.parse(STUB.read_text())
STUB_ALIASES: set[str] = set()  # public names that exist only for the type checker


def stub_members(body):
    """name -> the FunctionDef (or None for an annotated attribute) of a stub body."""
    members = {}
    for node in body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            members[node.name] = node
        elif isinstance(node, ast.AnnAssign):
            members[node.target.id] = None
    return members


TOP = stub_members(TREE.body)
CLASSES = {name: node for name, node in TOP.items() if isinstance(node, ast.ClassDef)}
FUNCTIONS = {name: node for name, node in TOP.items() if isinstance(node, ast.FunctionDef)}


def split_top_level(text):
    parts, depth, current, quote = [], 0, "", None
    for char in text:
        if quote:
            quote = None if char == quote else quote
        elif char in "'\"":
            quote = char
        elif char in "([{<":
            depth += 1
        elif char in ")]}>":
            depth -= 1
        elif char == "," and depth == 0:
            parts.append(current)
            current = ""
            continue
        current += char
    if current.strip():
        parts.append(current)
    return parts


def runtime_parameters(function):
    """Parameter names of a compiled function (from its signature line) or a Python one."""
    try:
        return list(inspect.signature(function).parameters)
    except (TypeError, ValueError):
        pass
    lines = function.__doc__.splitlines()
    line = lines[0]
    if line.endswith("(*args, **kwargs)"):  # overloads: the first is the current form
        line = next(text for text in lines if text.startswith("1. ")).removeprefix("1. ")
    inside = line[line.index("(") + 1:line.rindex(")")]
    return [part.split(":")[0].split("=")[0].strip() for part in split_top_level(inside)]


def stub_parameters(node):
    arguments = node.args
    return [a.arg for a in arguments.posonlyargs + arguments.args + arguments.kwonlyargs]


def test_stubs_name_every_public_name_and_no_other():
    runtime = {name for name in dir(loomwire) if not name.startswith("_")}
    stubbed = {name for name in TOP if not name.startswith("_")} - STUB_ALIASES
    assert sorted(runtime - stubbed) == [], "missing from the stubs"
    assert sorted(stubbed - runtime) == [], "stubbed but not in the module"
    assert "__version__" in TOP and isinstance(loomwire.__version__, str)


@pytest.mark.parametrize("name", sorted(FUNCTIONS))
def test_function_parameters_match(name):
    assert runtime_parameters(getattr(loomwire, name)) == stub_parameters(FUNCTIONS[name])


def class_runtime_members(cls):
    base_names = set()
    for base in cls.__mro__[1:]:
        base_names |= set(dir(base))
    own = {name for name in dir(cls) if not name.startswith("_")}
    return {name for name in own if name not in base_names or name in cls.__dict__}


@pytest.mark.parametrize("name", sorted(CLASSES))
def test_class_members_match(name):
    cls = getattr(loomwire, name)
    members = stub_members(CLASSES[name].body)
    if inspect.ismodule(cls):  # a submodule, stubbed as a class of constants
        assert sorted(members) == sorted(n for n in dir(cls) if not n.startswith("_"))
        return
    public = {member for member in members if not member.startswith("_")}
    assert sorted(class_runtime_members(cls) - public) == [], "missing from the stubs"
    assert sorted(public - set(dir(cls))) == [], "stubbed but not in the class"
    for member, node in members.items():
        if not isinstance(node, ast.FunctionDef):
            continue
        assert hasattr(cls, member), member
        decorators = {getattr(d, "id", None) for d in node.decorator_list}
        if "property" in decorators:
            attribute = inspect.getattr_static(cls, member)
            assert isinstance(attribute, property) or inspect.isgetsetdescriptor(attribute), member
        elif member == "__init__" or not member.startswith("__"):
            attribute = getattr(cls, member)
            got = runtime_parameters(attribute)
            want = stub_parameters(node)
            if "classmethod" in decorators or "staticmethod" in decorators:
                got = [p for p in got if p not in ("cls", "self")]
                want = [p for p in want if p != "cls"]
            assert got == want, member
