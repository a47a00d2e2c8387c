"""Trains XOR with the tarvelo package found on PYTHONPATH and prints the
library it loaded, the processor, the outcome, and the SHA-256 of the
trained network's model file (the same bytes on every build): run by
check_packages.py under the system's Python and under an aarch64 one."""
import hashlib
import io
import platform

import numpy as np

import tarvelo

X = np.array([[0, 0], [0, 1], [1, 0], [1, 1]], dtype=float)
T = np.array([0.0, 1.0, 1.0, 0.0])
print(tarvelo.library_path())
print(platform.machine())
with tarvelo.Network(seed=42) as net:
    net.add_dense(2, 6, "tanh")
    net.add_dense(6, 1, "sigmoid")
    history = net.fit(X, T, epochs=3000, learning_rate=0.5)
    print(np.round(net.forward(X).ravel()).astype(int).tolist(), history.error[-1] < 0.01)
    model = io.BytesIO()
    net.save(model)
print(hashlib.sha256(model.getvalue()).hexdigest())
