Algo = 42
