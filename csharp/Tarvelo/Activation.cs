namespace Tarvelo
{
    // The library's activation codes, as NN_AddDense and the model file take
    // them. The library stores any other code as Linear; the binding refuses
    // them instead, so a network's Layers always say what it computes.
    public enum Activation
    {
        Sigmoid = 0,
        Relu = 1,
        Tanh = 2,
        Linear = 3,
        BipolarSigmoid = 4,
    }
}
