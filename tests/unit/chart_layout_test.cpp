// chart layout tests: being written
