namespace Tarvelo
{
    // The library's activation codes, as NN_AddDense and the model file take
    // them. The library stores any other code as Linear; the binding refuses
    // them instead, so a network's Layers always say what it computes.
    public enum Activation
    {
        // BEGIN GENERATED: activations (contract/generate.py)
        Sigmoid = 0,         // 1 / (1 + e^-z)
        Relu = 1,            // max(z, 0)
        Tanh = 2,            // tanh(z)
        Linear = 3,          // z
        BipolarSigmoid = 4,  // 2 * sigmoid(z) - 1
        // END GENERATED: activations
    }

    // What the activation table (contract/activations.csv) says of the
    // codes, for the binding's own checks and initial weights.
    internal static class ActivationTable
    {
        // BEGIN GENERATED: activation facts (contract/generate.py)
        // The codes are 0 to Count - 1; the library stores any other as
        // Linear.
        public const int Count = 5;

        // The gain of a layer's initial weights: uniform in [-s, s] with
        // s = sqrt(gain / max(inputs, 1)).
        public static double Gain(Activation activation)
        {
            switch (activation)
            {
                case Activation.Relu: return 2.0;
                default: return 1.0;
            }
        }
        // END GENERATED: activation facts
    }
}
