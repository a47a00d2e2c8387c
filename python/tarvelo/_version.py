"""The package's version: the library's, as TARVELO_VERSION_* in tarvelo.h."""

__version__ = "1.0.0"
