namespace Tarvelo
{
    // One dense layer as the host added it. The library keeps the shape but
    // cannot report the activation, so the Network remembers both.
    public sealed class Layer
    {
        internal Layer(int inputs, int outputs, Activation activation)
        {
            Inputs = inputs;
            Outputs = outputs;
            Activation = activation;
        }

        public int Inputs { get; private set; }
        public int Outputs { get; private set; }
        public Activation Activation { get; private set; }

        // outputs * inputs, which the binding keeps within an int.
        public int WeightCount
        {
            get { return Inputs * Outputs; }
        }

        public override string ToString()
        {
            return Inputs + " -> " + Outputs + " " + Activation;
        }
    }
}
