"""Tortuosity and conductivity of voxel images in one call."""

import math
import warnings

import numpy as np
import pytest

import calvoxkit
from calvoxkit import PercolationWarning

BOUNDARIES = ["centres", "faces", "periodic"]


def channel(shape, axis):
    """A bool image with a straight square bar of pores along `axis`."""
    image = np.zeros(shape, bool)
    index = [slice(1, 3)] * len(shape)
    index[axis] = slice(None)
    image[tuple(index)] = True
    return image


@pytest.mark.parametrize("boundary", BOUNDARIES)
@pytest.mark.parametrize("shape, axis", [((6, 5, 4), 0), ((6, 5, 4), 1), ((6, 5, 4), 2), ((5, 7), 0), ((5, 7), -1)])
def test_a_straight_channel_has_tortuosity_one(shape, axis, boundary):
    image = channel(shape, axis)
    t = calvoxkit.tortuosity(image, axis=axis, boundary=boundary, keep_field=True)
    assert t.porosity == t.percolating_porosity == image.mean()
    assert t.effective_diffusivity == pytest.approx(image.mean(), rel=1e-9)
    assert t.tortuosity == pytest.approx(1.0, rel=1e-9) and t.percolating_tortuosity == pytest.approx(1.0, rel=1e-9)
    assert t.flow_in == pytest.approx(t.flow_out, rel=1e-9) and t.field.shape == image.shape
    if boundary != "periodic":
        # The concentration falls linearly along the channel, and only along it.
        n = shape[axis]
        fall = np.moveaxis(t.field, axis, 0)[:, image.take(0, axis)]
        expected = 1 - (np.arange(n) + 0.5) / n if boundary == "faces" else 1 - np.arange(n) / (n - 1)
        np.testing.assert_allclose(fall, np.repeat(expected[:, None], fall.shape[1], axis=1), atol=1e-9)


def test_axis_counts_the_image_axes_and_phase_picks_the_voxels():
    image = np.random.default_rng(7).choice(np.arange(3, dtype=np.uint16), (9, 8, 7), p=[0.2, 0.1, 0.7])
    grid = calvoxkit.from_arrays((image == 2).astype(np.int8), 2, conductivity=[0.0, 1.0])
    for axis, name in [(0, "z"), (1, "y"), (2, "x")]:
        t = calvoxkit.tortuosity(image, phase=2, axis=axis)
        k = calvoxkit.effective_conductivity(grid, name)
        along = "xyz".index(name)
        assert t.effective_diffusivity == pytest.approx(k.tensor[along, along], rel=1e-12)
        assert t.tortuosity == pytest.approx((image == 2).mean() / t.effective_diffusivity)


def test_an_image_file_is_read(tmp_path):
    image = channel((4, 3, 5), 2).astype(np.uint8)
    np.save(tmp_path / "pores.npy", image)
    assert calvoxkit.tortuosity(tmp_path / "pores.npy", axis=2).tortuosity == pytest.approx(1.0)


def blocked():
    """A channel along axis 0 with a wall across it, and a blob off it."""
    image = channel((8, 6, 6), 0)
    image[4] = False
    image[1, 4:, 4:] = True
    return image


@pytest.mark.parametrize("boundary", BOUNDARIES)
def test_a_phase_that_does_not_percolate_gives_zero_and_a_warning(boundary):
    image = blocked()
    with pytest.warns(PercolationWarning, match="along axis 0"):
        t = calvoxkit.tortuosity(image, axis=0, boundary=boundary, keep_field=True)
    assert t.effective_diffusivity == 0.0 and t.percolating_porosity == 0.0
    assert t.porosity == image.mean() and t.tortuosity == math.inf == t.percolating_tortuosity
    assert t.field is None and t.flow_in == 0.0


def test_percolating_porosity_leaves_out_parts_that_do_not_join_both_ends():
    image = channel((8, 6, 6), 0)
    image[2, 4:, 4:] = True  # four isolated pores
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        t = calvoxkit.tortuosity(image, axis=0)
    assert t.percolating_porosity == pytest.approx(32 / 288) and t.porosity == pytest.approx(36 / 288)
    assert t.percolating_tortuosity == pytest.approx(1.0, rel=1e-9)


def test_a_path_across_a_side_seam_percolates_only_in_a_periodic_cell():
    # Row 0 up to x = 4, then the last row: joined across the seam in y,
    # and round the cell in x once the last row's end meets its start.
    image = np.zeros((4, 8), bool)
    image[0, :5] = image[3, 4:] = True
    with pytest.warns(PercolationWarning):
        assert calvoxkit.tortuosity(image, axis=1, boundary="periodic").effective_diffusivity == 0.0
    image[3, 0] = True
    with pytest.warns(PercolationWarning):
        assert calvoxkit.tortuosity(image, axis=1).effective_diffusivity == 0.0
    periodic = calvoxkit.tortuosity(image, axis=1, boundary="periodic")
    assert periodic.percolating_porosity == 10 / 32
    assert periodic.effective_diffusivity > 0.01


@pytest.mark.parametrize(
    "image, kwargs, error, message",
    [
        (np.zeros(5, bool), {}, ValueError, "2 or 3 dimensions"),
        (np.zeros((3, 3)), {}, TypeError, "bools or integers"),
        (np.ones((3, 3), bool), {"axis": 2}, ValueError, r"image's axes as NumPy does \(0 … 1\)"),
        (np.ones((3, 3), bool), {"axis": "x"}, ValueError, "image's axes"),
        (np.ones((1, 3), bool), {"axis": 0}, ValueError, "at least 2 layers along axis 0"),
        (np.ones((3, 3), bool), {"boundary": "fixed"}, ValueError, "boundary must be"),
    ],
)
def test_tortuosity_refuses_bad_arguments(image, kwargs, error, message):
    with pytest.raises(error, match=message):
        calvoxkit.tortuosity(image, **kwargs)


# The series laminate of 8 layers k = 1 and 24 of k = 10 along the image's axis 0.
LAMINATE = np.repeat((np.arange(32) >= 8)[:, None], 3, axis=1).astype(np.uint8)


@pytest.mark.parametrize("boundary, expected", [("centres", 3.14721), ("faces", 3.07692)])
def test_conductivity_of_the_series_laminate(boundary, expected):
    c = calvoxkit.conductivity(LAMINATE, {0: 1.0, 1: 10.0}, axis=0, boundary=boundary, keep_field=True)
    assert c.k_eff == pytest.approx(expected, abs=5e-6)
    assert c.tensor is None and c.field.shape == LAMINATE.shape
    assert c.flow_in == pytest.approx(c.flow_out, rel=1e-9)


def test_the_periodic_tensor_is_in_the_image_axis_order():
    c = calvoxkit.conductivity(LAMINATE, [1.0, 10.0], axis=1, boundary="periodic")
    np.testing.assert_allclose(c.tensor, np.diag([32 / 10.4, 7.75]), atol=1e-9)
    assert c.k_eff == pytest.approx(7.75)
    # One conductivity per image axis, in the image's order too.
    uniform = calvoxkit.conductivity(np.zeros((4, 5, 6), np.uint8), [(1.0, 2.0, 3.0)], boundary="periodic")
    np.testing.assert_allclose(uniform.tensor, np.diag([1.0, 2.0, 3.0]), atol=1e-9)


def test_conductivity_with_a_contact_against_the_series_formula():
    h = 0.25
    c = calvoxkit.conductivity(LAMINATE, {0: 1.0, 1: 10.0}, axis=0, boundary="faces", contact={(0, 1): h})
    assert c.k_eff == pytest.approx(32 / (8 + 2.4 + 1 / h), rel=1e-10)


def test_conductivity_of_phases_that_do_not_percolate():
    image = np.ones((6, 4), np.uint8)
    image[3] = 0
    with pytest.warns(PercolationWarning, match="along axis 0"):
        c = calvoxkit.conductivity(image, {0: 0.0, 1: 1.0}, axis=0)
    assert c.k_eff == 0.0 and c.iterations == 0
    with pytest.warns(PercolationWarning, match="along axis 0"):
        c = calvoxkit.conductivity(image, {0: 0.0, 1: 1.0}, axis=1, boundary="periodic")
    np.testing.assert_allclose(c.tensor, np.diag([0.0, 5 / 6]), atol=1e-9)


@pytest.mark.parametrize(
    "image, conductivity, message",
    [
        (LAMINATE, {0: 1.0}, "type 1 at"),
        (LAMINATE.astype(bool), [1.0, 1.0], "integers"),
        (LAMINATE, [1.0, (1.0, 2.0, 3.0)], "one number or one per image axis"),
        (LAMINATE, {0: 1.0, 1: -1.0}, "finite and not negative"),
    ],
)
def test_conductivity_refuses_bad_materials(image, conductivity, message):
    with pytest.raises((ValueError, TypeError), match=message):
        calvoxkit.conductivity(image, conductivity)


def layered(shape, layer_type):
    """Type 0 with one layer across axis 0 of type `layer_type`, in the middle."""
    image = np.zeros(shape, np.uint8)
    image[shape[0] // 2] = layer_type
    return image


@pytest.mark.parametrize("boundary", BOUNDARIES)
def test_a_layer_that_does_not_conduct_along_the_axis_alone_stops_it(boundary):
    # The middle layer conducts along axes 1 and 2 only: nothing crosses it
    # along axis 0, while along axis 1 the layers conduct side by side.
    image = layered((9, 4, 3), 1)
    k = {0: 1.0, 1: (0.0, 5.0, 5.0)}
    with pytest.warns(PercolationWarning, match="along axis 0"):
        c = calvoxkit.conductivity(image, k, axis=0, boundary=boundary)
    assert c.k_eff == 0.0 and c.iterations == 0
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", PercolationWarning)  # a periodic cell's other axes
        warnings.filterwarnings("error", "nothing conducts .* along axis 1", PercolationWarning)
        c = calvoxkit.conductivity(image, k, axis=1, boundary=boundary)
    assert c.k_eff == pytest.approx(13 / 9, rel=1e-9)


def split_channel(shape=(8, 6, 6)):
    """A channel along axis 0 of type 1, its second half of type 2, in a
    matrix of type 0."""
    image = channel(shape, 0).astype(np.uint8)
    image[shape[0] // 2 :] *= 2
    return image


@pytest.mark.parametrize("boundary", BOUNDARIES)
@pytest.mark.parametrize("contact", [{(2, 1): 0.0}, {(1, 1): 0.0, (1, 2): 3.0}])
def test_a_zero_contact_cutting_a_channel_stops_it(boundary, contact):
    image = split_channel()
    with pytest.warns(PercolationWarning, match="along axis 0"):
        warnings.filterwarnings("ignore", "nothing conducts .* along axis [12]", PercolationWarning)
        c = calvoxkit.conductivity(image, [0.0, 1.0, 2.0], axis=0, boundary=boundary, contact=contact)
    assert c.k_eff == 0.0
    # A second channel beside it, of type 1 throughout, carries the flow alone.
    image[:, 4, 4] = 1
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", PercolationWarning)  # a periodic cell's other axes
        warnings.filterwarnings("error", "nothing conducts .* along axis 0", PercolationWarning)
        c = calvoxkit.conductivity(image, [0.0, 1.0, 2.0], axis=0, boundary=boundary, contact={(1, 2): 0.0})
    assert c.k_eff == pytest.approx(1 / 36, rel=1e-9)


def test_an_end_layer_whose_own_faces_do_not_conduct_holds_nothing_at_the_outer_face():
    # Held at their centres the end layers join the channel through their
    # contacts; held at the outer faces they pass nothing on to it.
    image = channel((6, 4, 4), 0).astype(np.uint8)
    image[[0, -1]] *= 2
    contact = {(2, 2): 0.0}
    c = calvoxkit.conductivity(image, [0.0, 1.0, 1.0], axis=0, boundary="centres", contact=contact)
    assert c.k_eff == pytest.approx(4 / 16, rel=1e-9)
    with pytest.warns(PercolationWarning):
        assert calvoxkit.conductivity(image, [0.0, 1.0, 1.0], axis=0, boundary="faces", contact=contact).k_eff == 0.0


@pytest.mark.parametrize("idle", [0, 1, None], ids=["type 0 idle", "type 1 idle", "none idle"])
@pytest.mark.parametrize("boundary", BOUNDARIES)
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_face_by_face_percolation_agrees_with_labelling_isotropic_images(seed, boundary, idle):
    from calvoxkit import _percolation

    types = (np.random.default_rng(seed).random((7, 8, 9)) < 0.35).astype(np.uint8)
    conducts = np.array([idle != 0, idle != 1])
    isotropic = np.repeat((conducts[:, None] & conducts[None, :])[:, :, None], 3, axis=2)
    # A type the image does not hold, anisotropic, leaves the cheap labelling.
    unused = np.zeros((3, 3, 3), bool)
    unused[:2, :2] = isotropic
    unused[2, 2, 0] = True
    for along in range(3):
        expected = _percolation.spanning(types, isotropic, along, boundary)
        np.testing.assert_array_equal(_percolation.spanning(types, unused, along, boundary), expected)
