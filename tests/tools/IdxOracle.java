// Independent reader and writer of ".idx" (Tribble) indexes for the tests, through htsjdk:
//   java -cp <htsjdk and its dependencies> IdxOracle.java query VCF REGIONS
//     loads VCF.idx with IndexFactory.loadIndex and prints its kind, version and contigs, then
//     answers each region line "chr start end" (1-based, inclusive) with the POS values found
//     through AbstractFeatureReader: "chr:start-end\tpos,pos,..."
//   java ... IdxOracle.java create VCF linear|interval
//     writes VCF.idx with IndexFactory.createLinearIndex or createIntervalIndex.
import htsjdk.tribble.AbstractFeatureReader;
import htsjdk.tribble.CloseableTribbleIterator;
import htsjdk.tribble.index.Index;
import htsjdk.tribble.index.IndexFactory;
import htsjdk.variant.variantcontext.VariantContext;
import htsjdk.variant.vcf.VCFCodec;
import java.io.BufferedReader;
import java.io.File;
import java.io.FileReader;
import java.util.Map;

public class IdxOracle {
    public static void main(String[] args) throws Exception {
        String vcf = args[1];
        if (args[0].equals("create")) {
            Index idx = args[2].equals("linear") ? IndexFactory.createLinearIndex(new File(vcf), new VCFCodec())
                                                 : IndexFactory.createIntervalIndex(new File(vcf), new VCFCodec());
            idx.write(new File(vcf + ".idx"));
            return;
        }
        Index idx = IndexFactory.loadIndex(vcf + ".idx");
        StringBuilder out = new StringBuilder();
        out.append("kind\t").append(idx.getClass().getSimpleName()).append('\n');
        out.append("contigs\t").append(String.join(",", idx.getSequenceNames())).append('\n');
        for (Map.Entry<String, String> p : idx.getProperties().entrySet())
            out.append("property\t").append(p.getKey()).append('=').append(p.getValue()).append('\n');
        try (AbstractFeatureReader<VariantContext, ?> reader =
                 AbstractFeatureReader.getFeatureReader(vcf, vcf + ".idx", new VCFCodec(), true);
             BufferedReader regions = new BufferedReader(new FileReader(args[2]))) {
            String line;
            while ((line = regions.readLine()) != null) {
                String[] f = line.split("\t");
                int start = Integer.parseInt(f[1]), end = Integer.parseInt(f[2]);
                out.append(f[0]).append(':').append(start).append('-').append(end).append('\t');
                boolean first = true;
                try (CloseableTribbleIterator<VariantContext> it = reader.query(f[0], start, end)) {
                    for (VariantContext vc : it) {
                        if (!first) out.append(',');
                        out.append(vc.getStart());
                        first = false;
                    }
                }
                out.append('\n');
            }
        }
        System.out.print(out);
    }
}
