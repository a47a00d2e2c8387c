// chart layout: being written
