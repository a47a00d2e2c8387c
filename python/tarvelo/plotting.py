"""plot_history: a picture of the training curves that Network.fit or a
tarvelo.sklearn estimator recorded."""

from __future__ import annotations

import os
from typing import Any, Sequence, TypeVar, Union, overload

import numpy as np

from .errors import ArgumentTypeError, InvalidArgumentError
from .history import History


_PathT = TypeVar("_PathT", bound=Union[str, "os.PathLike[str]"])


@overload
def plot_history(
    history: History | Sequence[float] | Any, path: None = None, *, ax: Any = None,
    title: str = "Training error",
) -> Any: ...


@overload
def plot_history(
    history: History | Sequence[float] | Any, path: _PathT, *, ax: Any = None,
    title: str = "Training error",
) -> _PathT: ...


def plot_history(
    history: History | Sequence[float] | Any,
    path: Union[str, "os.PathLike[str]", None] = None,
    *,
    ax: Any = None,
    title: str = "Training error",
) -> Any:
    """Draws the training curve (and the validation curve, when there is
    one), on a logarithmic error axis when every value is positive.

    history: what Network.fit returned, a plain sequence of errors, or a
    fitted TarveloRegressor or TarveloClassifier (any estimator with a
    loss_curve_): its loss_curve_, and with early stopping its
    validation_loss_curve_ beside it, its validation_scores_ (R² or
    accuracy) on a second axis at the right and a dotted line at the
    epoch whose weights it kept.

    path: write the picture there, in the format its suffix names (.png,
        .svg, .pdf, .eps, ... any that matplotlib writes, in any case; PNG
        without a suffix), at exactly that path, and return `path` as
        given (a Path stays a Path).
    ax: draw into this matplotlib Axes instead of a new figure of its own
        (whose size and layout are then left alone).
    Without a path, returns the matplotlib Figure (a notebook shows it).

    Needs matplotlib (Debian: python3-matplotlib); raises ImportError
    without it."""
    try:
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
    except ImportError as error:
        raise ImportError("plot_history needs matplotlib (Debian: python3-matplotlib)") from error
    curves: dict[str, Sequence[float]]
    scores: tuple[str, list[float]] | None = None
    best_epoch = None
    if isinstance(history, History):
        curves = {"training": history.error, "validation": history.validation_error}
    elif hasattr(history, "get_params") and not isinstance(history, (str, bytes)):
        curves, scores, best_epoch = _estimator_curves(history)
    else:
        try:
            curves = {"training": [float(value) for value in history]}
        except TypeError:
            raise ArgumentTypeError(
                "history must be a tarvelo.History, a sequence of errors or a fitted "
                f"tarvelo.sklearn estimator, not {type(history).__name__}"
            ) from None
    curves = {label: values for label, values in curves.items() if len(values)}
    if not curves:
        raise InvalidArgumentError("history: there is no epoch to plot")
    image_format = None if path is None else _image_format(path)

    if ax is None:
        figure = Figure(figsize=(6.4, 4.0), dpi=100)
        # The Agg canvas draws without pyplot, so no window opens and no
        # figure is left in pyplot's list.
        FigureCanvasAgg(figure)
        axes = figure.add_subplot()
    else:
        axes, figure = ax, ax.figure
    for label, values in curves.items():
        axes.plot(range(1, len(values) + 1), values, label=label, linewidth=1.5)
    every_value = np.concatenate([np.asarray(v, dtype=float) for v in curves.values()])
    finite = every_value[np.isfinite(every_value)]
    if finite.size and np.all(finite > 0):
        axes.set_yscale("log")
    axes.set_xlabel("epoch")
    axes.set_ylabel("mean squared error")
    axes.set_title(title)
    axes.grid(True, which="both", alpha=0.3)
    handles, labels = axes.get_legend_handles_labels()
    if best_epoch is not None:
        kept = f"kept (epoch {best_epoch})"
        handles.append(axes.axvline(best_epoch, color="0.4", linestyle=":", linewidth=1.0, label=kept))
        labels.append(kept)
    if scores is not None:
        score_label, score_values = scores
        score_axes = axes.twinx()
        (line,) = score_axes.plot(range(1, len(score_values) + 1), score_values, color="tab:green",
                                  linestyle="--", linewidth=1.2, label=score_label)
        score_axes.set_ylabel(score_label)
        handles.append(line)
        labels.append(score_label)
    axes.legend(handles, labels)
    if ax is None:
        figure.tight_layout()
    if path is None:
        return figure
    # The format named explicitly: matplotlib would add ".png" to a name
    # without a suffix.
    figure.savefig(os.fsdecode(path), format=image_format)
    return path


def _estimator_curves(estimator: Any) -> tuple[dict[str, Sequence[float]], tuple[str, list[float]] | None, Any]:
    """The curves a fitted estimator keeps: its training loss, and with
    early stopping its validation loss, its validation scores (labelled
    for what they measure) and the epoch it kept."""
    name = type(estimator).__name__
    loss_curve = getattr(estimator, "loss_curve_", None)
    if loss_curve is None:
        raise InvalidArgumentError(f"history: this {name} has no loss_curve_: fit it first")
    curves: dict[str, Sequence[float]] = {"training": list(loss_curve)}
    validation = getattr(estimator, "validation_loss_curve_", None)
    if validation is not None:
        curves["validation"] = list(validation)
    scores = None
    validation_scores = getattr(estimator, "validation_scores_", None)
    if validation_scores:
        kind = "accuracy" if getattr(estimator, "_estimator_type", None) == "classifier" else "R²"
        scores = (f"validation {kind}", [float(value) for value in validation_scores])
    best_epoch = getattr(estimator, "best_epoch_", None) if validation else None
    return curves, scores, best_epoch


def _image_format(path: object) -> str:
    """The matplotlib format that `path`'s suffix names (png without one)."""
    from matplotlib.backend_bases import FigureCanvasBase

    try:
        name = os.fsdecode(path)  # type: ignore[arg-type]
    except TypeError:
        raise ArgumentTypeError(f"path must be a str or os.PathLike, not {path!r}") from None
    suffix = os.path.splitext(name)[1][1:].lower()
    if not suffix:
        return "png"
    supported = FigureCanvasBase.get_supported_filetypes()
    if suffix not in supported:
        raise InvalidArgumentError(
            f"path {name!r}: matplotlib cannot write .{suffix} files; use one of "
            + ", ".join(f".{known}" for known in sorted(supported))
        )
    return suffix
