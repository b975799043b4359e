"""A tiny package that tests request as a dependency."""
__version__ = "1.2.0"


def greet(name):
    return f"hello, {name}"
