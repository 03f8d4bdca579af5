import java.io.ByteArrayOutputStream;
import java.io.DataOutputStream;
import java.lang.reflect.Constructor;
import java.lang.reflect.Method;
import java.util.zip.CRC32;

/**
 * Sends requests of the protocol to the agent from inside the VM (offline
 * runs): queues command 2, a framed command 5 and a framed command 32 asking
 * for a snapshot by content, runs one pass of the agent's request loop and
 * prints "pieces <n>" and "answers <hex>"; then a second, empty pass and
 * "second <hex>".
 */
public class OfflineApp {
    static byte[] request(int command, int value, byte[] payload, boolean framed) throws Exception {
        ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        DataOutputStream out = new DataOutputStream(bytes);
        out.writeInt(command);
        out.writeInt(value);
        if (framed) {
            for (int i = 0; i < 3; i++) {
                out.writeInt(payload.length);
            }
            CRC32 crc = new CRC32();
            crc.update(payload);
            out.writeInt((int) crc.getValue());
            out.write(payload);
        }
        return bytes.toByteArray();
    }

    static String hex(byte[] bytes) {
        StringBuilder s = new StringBuilder();
        for (byte b : bytes) {
            s.append(String.format("%02x", b & 0xFF));
        }
        return s.toString();
    }

    public static void main(String[] args) throws Exception {
        Class<?> comm = Class.forName("com.mervolant.agent.java.comm.JavaCommunication");
        Method offer = comm.getMethod("offer", byte[].class);
        Method take = comm.getMethod("takeAnswers");
        Method pieces = comm.getMethod("answerPieces");
        Class<?> agentClass = Class.forName("com.mervolant.agent.Agent");
        Constructor<?> constructor = agentClass.getDeclaredConstructor();
        constructor.setAccessible(true);
        Object agent = constructor.newInstance();
        Method run = agentClass.getMethod("runOfflineComm0", Object.class, int.class);

        offer.invoke(null, (Object) request(2, 11, new byte[0], false));
        offer.invoke(null, (Object) request(5, 12, new byte[0], true));
        offer.invoke(null, (Object) request(32, 13, new byte[] {0, 4, 5}, true));
        run.invoke(agent, null, 0);
        System.out.println("pieces " + pieces.invoke(null));
        System.out.println("answers " + hex((byte[]) take.invoke(null)));
        run.invoke(agent, null, 0);
        System.out.println("second " + hex((byte[]) take.invoke(null)));
    }
}
