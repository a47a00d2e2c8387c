using System;

namespace Tarvelo
{
    // The library's initial weights, drawn on the managed side from a state
    // the caller owns. The library draws from a generator per thread that it
    // never reseeds; a seeded Network draws here instead and writes the
    // result with NN_SetWeights, so its weights depend on its seed alone.
    public static class WeightGenerator
    {
        // Draws one layer's outputs*inputs weights, row-major by output, and
        // advances state past them, bit for bit as NN_AddDense draws from the
        // library's generator: a linear congruential step per weight, taking
        // 15 bits of the state to a uniform value in [-s, s], s the square
        // root of gain / max(inputs, 1), gain 2 for Relu and 1 otherwise.
        public static double[] Draw(ref uint state, int inputs, int outputs, Activation activation)
        {
            if (inputs < 0)
                throw new ArgumentOutOfRangeException("inputs", inputs, "a layer's width cannot be negative");
            if (outputs < 0)
                throw new ArgumentOutOfRangeException("outputs", outputs, "a layer's width cannot be negative");
            long count = (long)inputs * outputs;
            if (count > int.MaxValue)
                throw new ArgumentException(string.Format(
                    "a layer of {0} inputs and {1} outputs has {2} weights, more than 2147483647",
                    inputs, outputs, count), "outputs");

            double[] weights = new double[count];
            double fan = (double)Math.Max(inputs, 1);
            double gain = ActivationTable.Gain(activation);
            double scale = Math.Sqrt(gain / fan);
            uint s = state;
            for (int k = 0; k < weights.Length; ++k)
            {
                s = unchecked(s * 214013u + 2531011u);
                int r = (int)((s >> 16) & 0x7FFF);
                weights[k] = ((r / 32767.0) * 2 - 1) * scale;
            }
            state = s;
            return weights;
        }
    }
}
