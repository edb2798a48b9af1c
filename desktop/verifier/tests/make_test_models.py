#!/usr/bin/env python3
"""Writes small ONNX models with the input and output signatures of the
verifier's two real models, and a C++ header with their SHA-256 digests.

The pose model turns the frame's mean brightness b into a knee angle of
b / 255 x 180 degrees on both legs (hip above the knee, the ankle swung by
that angle), so a recorded sequence of grey frames is a sequence of knee
angles. The detector reports a person with the mean red level / 255 as its
score and a book with the mean green level / 255, so a red-and-green frame
shows both.

usage: make_test_models.py OUTPUT_FOLDER HEADER
"""

import hashlib
import math
import os
import sys

import numpy as np
from onnx import TensorProto, checker, helper, numpy_helper, save

OPSET = [helper.make_opsetid("", 13)]


def const(name, values, dtype=np.float32):
    return helper.make_node(
        "Constant", [], [name], value=numpy_helper.from_array(np.array(values, dtype=dtype), name)
    )


def pose_model():
    # Keypoints 0..14 as (y, x, score): hips at y 0.2, knees at y 0.5.
    fixed = []
    for k in range(15):
        y, x = 0.1, 0.5
        if k in (11, 12):
            y = 0.2
        if k in (13, 14):
            y = 0.5
        fixed += [y, x, 0.9]
    nodes = [
        helper.make_node("Cast", ["frame"], ["f"], to=TensorProto.FLOAT),
        helper.make_node("ReduceMean", ["f"], ["mean4"], keepdims=1),
        const("one_shape", [1], np.int64),
        helper.make_node("Reshape", ["mean4", "one_shape"], ["mean"]),
        const("to_radians", [math.pi / 255.0]),
        helper.make_node("Mul", ["mean", "to_radians"], ["theta"]),
        helper.make_node("Sin", ["theta"], ["sin"]),
        helper.make_node("Cos", ["theta"], ["cos"]),
        const("leg", [0.3]),
        const("knee", [0.5]),
        helper.make_node("Mul", ["sin", "leg"], ["dx"]),
        helper.make_node("Mul", ["cos", "leg"], ["dy"]),
        helper.make_node("Add", ["knee", "dx"], ["ankle_x"]),
        helper.make_node("Sub", ["knee", "dy"], ["ankle_y"]),
        const("fixed", fixed),
        const("score", [0.9]),
        helper.make_node(
            "Concat",
            ["fixed", "ankle_y", "ankle_x", "score", "ankle_y", "ankle_x", "score"],
            ["flat"],
            axis=0,
        ),
        const("out_shape", [1, 1, 17, 3], np.int64),
        helper.make_node("Reshape", ["flat", "out_shape"], ["keypoints"]),
    ]
    graph = helper.make_graph(
        nodes,
        "pose",
        [helper.make_tensor_value_info("frame", TensorProto.INT32, ["batch", 192, 192, 3])],
        [helper.make_tensor_value_info("keypoints", TensorProto.FLOAT, [1, 1, 17, 3])],
    )
    return helper.make_model(graph, opset_imports=OPSET)


def detector_model():
    nodes = [
        helper.make_node("Cast", ["image"], ["f"], to=TensorProto.FLOAT),
        helper.make_node("ReduceMean", ["f"], ["channel_means"], axes=[1, 2], keepdims=0),
        const("first_two", [0, 1], np.int64),
        helper.make_node("Gather", ["channel_means", "first_two"], ["red_green"], axis=1),
        const("to_unit", [1.0 / 255.0]),
        helper.make_node("Mul", ["red_green", "to_unit"], ["scores"]),
        const("boxes", np.zeros((1, 2, 4))),
        const("classes", [[1.0, 84.0]]),
        const("count", [2.0]),
    ]
    graph = helper.make_graph(
        nodes,
        "detector",
        [helper.make_tensor_value_info("image", TensorProto.UINT8, [1, 300, 300, 3])],
        [
            helper.make_tensor_value_info("boxes", TensorProto.FLOAT, [1, 2, 4]),
            helper.make_tensor_value_info("classes", TensorProto.FLOAT, [1, 2]),
            helper.make_tensor_value_info("scores", TensorProto.FLOAT, [1, 2]),
            helper.make_tensor_value_info("count", TensorProto.FLOAT, [1]),
        ],
    )
    return helper.make_model(graph, opset_imports=OPSET)


def float_input_model():
    """A model whose input is not the pose model's integer frame."""
    graph = helper.make_graph(
        [helper.make_node("Identity", ["x"], ["y"])],
        "float_input",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 192, 192, 3])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 192, 192, 3])],
    )
    return helper.make_model(graph, opset_imports=OPSET)


def main():
    folder, header = sys.argv[1], sys.argv[2]
    os.makedirs(folder, exist_ok=True)
    models = {
        "movenet_singlepose_lightning.onnx": pose_model(),
        "ssd_mobilenet_v1_coco.onnx": detector_model(),
        "float_input.onnx": float_input_model(),
    }
    digests = {}
    for name, model in models.items():
        model.ir_version = 8
        checker.check_model(model)
        path = os.path.join(folder, name)
        save(model, path)
        with open(path, "rb") as f:
            digests[name] = hashlib.sha256(f.read()).hexdigest()
    with open(header, "w") as f:
        f.write("// Written by make_test_models.py: the digests of the test models.\n")
        f.write("#pragma once\n")
        f.write(f'#define TWK_TEST_POSE_MODEL_SHA256 "{digests["movenet_singlepose_lightning.onnx"]}"\n')
        f.write(f'#define TWK_TEST_DETECTOR_MODEL_SHA256 "{digests["ssd_mobilenet_v1_coco.onnx"]}"\n')
        f.write(f'#define TWK_TEST_FLOAT_INPUT_MODEL_SHA256 "{digests["float_input.onnx"]}"\n')


if __name__ == "__main__":
    main()
